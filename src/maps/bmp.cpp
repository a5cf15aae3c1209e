#include "maps/bmp.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "extraction/grid.hpp"
#include "maps/read_back.hpp"
#include "runtime/channels.hpp"
#include "runtime/frame.hpp"
#include "runtime/parallel.hpp"
#include "runtime/value_rules.hpp"

namespace morlan::bmp {
namespace {

// The file header and the information header, token by token (two characters each):
// "BM", file size, reserved, pixel offset 1078, header size 40, width, height, 1 plane,
// 8 bits per pixel, no compression, image size 0, 3936 pixels per metre both ways,
// all colours used, all important.
constexpr std::string_view header_tokens =
    "424D"
    "+1******"
    "00000000"
    "36040000"
    "28000000"
    "+2******"
    "+3******"
    "0100"
    "0800"
    "00000000"
    "00000000"
    "600F0000"
    "600F0000"
    "00000000"
    "00000000";
constexpr int fixed_header_bytes = 54;
static_assert(header_tokens.size() == 2 * fixed_header_bytes);

constexpr char hex_digit(int v) { return static_cast<char>(v < 10 ? '0' + v : 'A' + v - 10); }

constexpr std::array<HeaderToken, header_size> build_template() {
  std::array<HeaderToken, header_size> t{};
  std::size_t k = 0;
  for (std::size_t i = 0; i < header_tokens.size(); i += 2)
    t[k++] = {header_tokens[i], header_tokens[i + 1]};
  // The palette: grey i as blue, green and red, then the reserved byte.
  for (int i = 0; i < 256; ++i) {
    const HeaderToken grey = {hex_digit(i / 16), hex_digit(i % 16)};
    t[k++] = grey;
    t[k++] = grey;
    t[k++] = grey;
    t[k++] = {'0', '0'};
  }
  return t;
}

constexpr std::array<HeaderToken, header_size> header_table = build_template();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  raise_error(2);
}

std::uint32_t le32(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at])) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3])) << 24;
}

// Rows 1..rows of the grid as image rows from the south, each with its padding, handed to put;
// a cell that is no byte ends its row there: the bytes before it are handed on, then error 6.
// Row r's cols cells as bytes at to; the column of the first cell that is no byte, or -1.
int row_bytes(const Grid2D<std::int16_t>& grid, int r, int cols, std::uint8_t* to) {
  // The image lies within the grid: its cells need no subscript checks.
  const std::int16_t* const cells = grid.row(r) + 1;
  bool bytes = true;
  for (int c = 0; c < cols; ++c) {
    bytes &= static_cast<std::uint16_t>(cells[c]) <= 255;
    to[c] = static_cast<std::uint8_t>(cells[c]);
  }
  if (bytes) return -1;
  return static_cast<int>(
      std::find_if(cells, cells + cols, [](std::int16_t v) { return v < 0 || v > 255; }) - cells);
}

template <class Put>
void for_each_row(const Grid2D<std::int16_t>& grid, int rows, int cols, Put&& put) {
  const int padding = row_padding(cols);
  std::vector<std::uint8_t> line(cols > 0 ? static_cast<std::size_t>(cols + padding) : 0, 0);
  for (int r = 1; r <= rows; ++r) {
    const int bad = row_bytes(grid, r, cols, line.data());
    if (bad >= 0) {
      put(r, std::span<const std::uint8_t>(line).first(static_cast<std::size_t>(bad)));
      raise_error(6);
    }
    put(r, std::span<const std::uint8_t>(line));
    if ((r & 0x3F) == 0) frame::check();
  }
}

// The rows of a band side by side, each with its padding; cut is the first cell that is no
// byte, by row and column, or row 0 when every cell is one.
struct Band {
  std::vector<std::uint8_t> bytes;
  int cut_row = 0, cut_col = 0;
};

// Rows first..last of the grid into band, on all workers.
void convert_band(const Grid2D<std::int16_t>& grid, int first, int last, int cols, std::size_t line,
                  Band& band) {
  struct alignas(64) Cut {
    int row = 0, col = 0;
  };
  std::vector<Cut> cuts(worker_count());
  const unsigned used =
      parallel_pieces(static_cast<std::size_t>(last - first + 1), 16,
                      [&](unsigned w, std::size_t begin, std::size_t end) {
                        for (std::size_t i = begin; i < end; ++i) {
                          const int r = first + static_cast<int>(i);
                          const int bad = row_bytes(grid, r, cols, band.bytes.data() + i * line);
                          if (bad >= 0) {
                            cuts[w] = {r, bad};
                            return;
                          }
                        }
                      });
  band.cut_row = band.cut_col = 0;
  for (unsigned w = 0; w < used; ++w) {
    if (cuts[w].row != 0) {
      band.cut_row = cuts[w].row;
      band.cut_col = cuts[w].col;
      return;
    }
  }
}

// for_each_row a band of rows at a time, each band turned into bytes on all workers:
// put(first, bytes) gets the rows from first on, side by side, up to a cell that is no byte
// (then error 6). The break is checked after each band that passes a row the row loop checks
// after, a multiple of 64.
template <class Put>
void for_each_band(const Grid2D<std::int16_t>& grid, int rows, int cols, Put&& put) {
  // A band of a few hundred kilobytes stays in the caches on its way to the file.
  constexpr int band_rows = 256;
  static_assert(band_rows % 64 == 0);
  const std::size_t line = cols > 0 ? static_cast<std::size_t>(cols + row_padding(cols)) : 0;
  Band band;
  try {
    // A lone worker keeps to the rows: a band would only pass through the caches once more.
    if (rows > 0 && cols > 0 && worker_count() > 1)
      band.bytes.assign(static_cast<std::size_t>(std::min(rows, band_rows)) * line, 0);
  } catch (const std::bad_alloc&) {
    // Without the room for a band the rows go one at a time.
  }
  if (band.bytes.empty()) {
    for_each_row(grid, rows, cols,
                 [&](int r, std::span<const std::uint8_t> bytes) { put(r, bytes); });
    return;
  }
  for (int first = 1; first <= rows; first += band_rows) {
    const int last = std::min(rows, first + band_rows - 1);
    convert_band(grid, first, last, cols, line, band);
    if (band.cut_row != 0) {
      put(first, std::span<const std::uint8_t>(band.bytes)
                     .first(static_cast<std::size_t>(band.cut_row - first) * line +
                            static_cast<std::size_t>(band.cut_col)));
      raise_error(6);
    }
    put(first, std::span<const std::uint8_t>(band.bytes)
                   .first(static_cast<std::size_t>(last - first + 1) * line));
    if (last / 64 > (first - 1) / 64) frame::check();
  }
}

// Row r (from the south) into an image ordered from the north.
void copy_row(GreyImage& img, int r, std::span<const std::uint8_t> bytes) {
  const std::size_t n = std::min(bytes.size(), static_cast<std::size_t>(img.cols));
  if (n == 0) return;  // an image of no columns has no pixels to copy into
  std::memcpy(img.pixels.data() + static_cast<std::size_t>(img.rows - r) * img.cols, bytes.data(),
              n);
}

// Rows from first on, side by side with line bytes a row (the last may be cut short), into
// an image ordered from the north, on all workers.
void copy_rows(GreyImage& img, int first, std::span<const std::uint8_t> bytes, int cols) {
  if (bytes.empty()) return;
  const std::size_t line = static_cast<std::size_t>(cols + row_padding(cols));
  parallel_pieces((bytes.size() + line - 1) / line, 64,
                  [&](unsigned, std::size_t begin, std::size_t end) {
                    for (std::size_t i = begin; i < end; ++i)
                      copy_row(img, first + static_cast<int>(i),
                               bytes.subspan(i * line, std::min(line, bytes.size() - i * line)));
                  });
}

GreyImage empty_image(int rows, int cols) {
  GreyImage img;
  img.rows = rows;
  img.cols = cols;
  img.pixels.assign(static_cast<std::size_t>(std::max(rows, 0)) * std::max(cols, 0), 0);
  return img;
}

}  // namespace

const std::array<HeaderToken, header_size>& header_template() { return header_table; }

void append_header(std::string& out, std::span<const HeaderToken> tokens, std::int32_t file_size,
                   std::int32_t width, std::int32_t height) {
  const auto append_i32 = [&out](std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
  };
  for (const HeaderToken& t : tokens) {
    if (t[0] == '+') {
      switch (t[1]) {
        case '1':
          append_i32(file_size);
          break;
        case '2':
          append_i32(width);
          break;
        case '3':
          append_i32(height);
          break;
        default:
          raise_error(2);
      }
    } else if (t[0] == '*') {
      if (t[1] != '*') raise_error(2);
    } else {
      out.push_back(static_cast<char>(hex_value(t[0]) * 16 + hex_value(t[1])));
    }
  }
}

void write_header(BinaryOutput& out, std::span<const HeaderToken> tokens, std::int32_t file_size,
                  std::int32_t width, std::int32_t height) {
  std::string bytes;
  const auto put = [&] {
    out.write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  };
  try {
    append_header(bytes, tokens, file_size, width, height);
  } catch (...) {
    put();  // the bytes before a malformed token stay in the file
    throw;
  }
  put();
}

int row_padding(int cols) {
  switch (cols % 4) {
    case 1:
      return 3;
    case 2:
      return 2;
    case 3:
      return 1;
    default:
      return 0;
  }
}

namespace {

// The file's size worked out, the image file opened and its header written, and copy made
// ready for its rows.
void start_image(std::optional<BinaryOutput>& image, const std::string& image_name,
                 std::int16_t rows, std::int16_t cols, GreyImage* copy) {
  const std::int32_t file_size =
      to_int32((static_cast<long double>(cols) + row_padding(cols)) * rows + header_size);
  image.emplace(1, image_name);
  write_header(*image, header_template(), file_size, cols, rows);
  if (copy) *copy = empty_image(rows, cols);
}

}  // namespace

void write_image(const std::string& image_name, const Grid2D<std::int16_t>& pixel_grid,
                 std::int16_t rows, std::int16_t cols, GreyImage* copy) {
  frame::set_statement(stmt::bmp_image);
  std::optional<BinaryOutput> image;
  start_image(image, image_name, rows, cols, copy);
  for_each_band(pixel_grid, rows, cols, [&](int first, std::span<const std::uint8_t> bytes) {
    image->write(bytes);
    if (copy) copy_rows(*copy, first, bytes, cols);
  });
  close_all();
}

void write_image_row_by_row(const std::string& image_name, const Grid2D<std::int16_t>& pixel_grid,
                            std::int16_t rows, std::int16_t cols, GreyImage* copy) {
  frame::set_statement(stmt::bmp_image);
  std::optional<BinaryOutput> image;
  start_image(image, image_name, rows, cols, copy);
  for_each_row(pixel_grid, rows, cols, [&](int r, std::span<const std::uint8_t> bytes) {
    image->write(bytes);
    if (copy) copy_row(*copy, r, bytes);
  });
  close_all();
}

GreyImage image_of(const Grid2D<std::int16_t>& pixel_grid, std::int16_t rows, std::int16_t cols) {
  frame::set_statement(stmt::bmp_image);
  GreyImage img = empty_image(rows, cols);
  for_each_band(pixel_grid, rows, cols, [&](int first, std::span<const std::uint8_t> bytes) {
    copy_rows(img, first, bytes, cols);
  });
  return img;
}

GreyImage read_image(const std::filesystem::path& path) {
  const std::string bytes = read_regular_file(path);
  const std::string name = path.string();
  if (bytes.size() < fixed_header_bytes || bytes[0] != 'B' || bytes[1] != 'M')
    throw FileError(name, "not a BMP image");
  const std::uint32_t cols = le32(bytes, 18), rows = le32(bytes, 22);
  if (cols < 1 || cols > static_cast<std::uint32_t>(grid_limit) || rows < 1 ||
      rows > static_cast<std::uint32_t>(grid_limit))
    throw FileError(name, "width " + std::to_string(static_cast<std::int32_t>(cols)) +
                              " and height " + std::to_string(static_cast<std::int32_t>(rows)) +
                              " are not those of a map (1 to 2200 each)");
  const std::uint32_t row_bytes =
      cols + static_cast<std::uint32_t>(row_padding(static_cast<int>(cols)));
  const std::uint32_t file_size = row_bytes * rows + header_size;
  std::string expected;
  append_header(expected, header_template(), static_cast<std::int32_t>(file_size),
                static_cast<std::int32_t>(cols), static_cast<std::int32_t>(rows));
  if (bytes.size() < header_size || bytes.compare(0, header_size, expected) != 0)
    throw FileError(name, "not a map as Morlan writes it (8-bit grey BMP with its palette)");
  if (bytes.size() != file_size)
    throw FileError(name, "the image is " + std::to_string(bytes.size()) + " bytes long, " +
                              "its header says " + std::to_string(file_size));
  GreyImage img = empty_image(static_cast<int>(rows), static_cast<int>(cols));
  // The file's rows run from south to north.
  for (std::uint32_t r = 1; r <= rows; ++r) {
    const std::size_t from = header_size + static_cast<std::size_t>(r - 1) * row_bytes;
    copy_row(img, static_cast<int>(r),
             {reinterpret_cast<const std::uint8_t*>(bytes.data()) + from, cols});
  }
  return img;
}

}  // namespace morlan::bmp
