// The map image file: an 8-bit greyscale BMP, its header with the grey palette, the padding of
// its rows, the writer and the reader.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "runtime/grid2d.hpp"

namespace morlan {

class BinaryOutput;

// A map's pixels as the image rows hold them, ordered from north to south (GDAL's order)
// without the padding of the file's rows.
struct GreyImage {
  int rows = 0, cols = 0;
  std::vector<std::uint8_t> pixels;  // rows x cols, the top row first
};

namespace bmp {

// One token of the header table: two hexadecimal digits (one byte), "+1" "+2" "+3" (a
// computed 4-byte field: file size, width, height), or "**" (a further byte of the field
// before it; writes nothing). Every token stands for one byte of the file.
using HeaderToken = std::array<char, 2>;
inline constexpr int header_size = 1078;  // the 54 bytes of the headers, then 256 colours
// The built-in table: the file and information headers, then the palette.
const std::array<HeaderToken, header_size>& header_template();
// Walks the tokens in order and appends the bytes they denote; error 2 for a malformed token
// (the bytes before it are appended).
void append_header(std::string& out, std::span<const HeaderToken> tokens, std::int32_t file_size,
                   std::int32_t width, std::int32_t height);
// The same into an image file.
void write_header(BinaryOutput& out, std::span<const HeaderToken> tokens, std::int32_t file_size,
                  std::int32_t width, std::int32_t height);

// Bytes that close a row of this many pixels, so that each row fills whole 4-byte words.
int row_padding(int cols);

// <image_name> from rows 1..rows, columns 1..cols of the grid: the header, then the rows from
// south to north, each with its padding. A cell that is no byte is error 6, after the bytes of
// its row before it. When copy is given, it receives the same rows (ordered north to south).
// The rows are turned into bytes on all workers, a band at a time.
void write_image(const std::string& image_name, const Grid2D<std::int16_t>& pixel_grid,
                 std::int16_t rows, std::int16_t cols, GreyImage* copy = nullptr);
// The same one row after another: the rule write_image keeps to, byte for byte and error for
// error.
void write_image_row_by_row(const std::string& image_name, const Grid2D<std::int16_t>& pixel_grid,
                            std::int16_t rows, std::int16_t cols, GreyImage* copy = nullptr);
// The rows write_image would write, without a file.
GreyImage image_of(const Grid2D<std::int16_t>& pixel_grid, std::int16_t rows, std::int16_t cols);

// Reads a map and checks that its header is the one write_image writes for its size; a
// FileError (maps/read_back.hpp) otherwise.
GreyImage read_image(const std::filesystem::path& path);

}  // namespace bmp
}  // namespace morlan
