// Bins, grey levels, the composite, the images and their world files, the closing report.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "extraction/grid.hpp"
#include "openness/mid_file.hpp"

namespace morlan {

class BinaryOutput;

// The two binning passes: <out_name>_chijou.txt and <out_name>_chika.txt. Records whose
// bytes prove the same as when MID_EXTREMES read them are taken from known, if given.
void FREQUENCY_BINS(std::string_view out_name, const Extremes& e,
                    const KnownMid* known = nullptr);
// The composite bin file <out_name>.txt; deletes <out_name>.mid.
void COMPOSITE_BINS(std::string_view out_name, const Extremes& e,
                    const KnownMid* known = nullptr);
// One image from <base_name>.txt and "point.tmp": <base_name>.bmp, and <base_name>.tfw
// when tag is "tessmark".
void MAKE_BMP(const std::string& base_name, const std::string& tag, const std::int16_t& rows,
              const std::int16_t& cols, const double& west, const double& east,
              const double& south, const double& north);
// The world file of an image.
void WORLD_FILE(const std::string& base_name, double west, double north);
// The three images, the removal of "point.tmp", the closing report and the final prompt.
void MAKE_MAPS_AND_REPORT(const std::string& out_name, const std::string& map_tag,
                          const GridGeometry& g);

namespace detail {
// One token of the image header table: two hexadecimal digits (one byte), "+1" "+2" "+3"
// (a computed 4-byte field), or "**" (a further byte of the field before it; writes nothing).
using HeaderToken = std::array<char, 2>;
inline constexpr int header_token_count = 1078;
// The built-in table: the 54 bytes of the file and information headers, then the palette.
const std::array<HeaderToken, header_token_count>& header_template();
// Walks the tokens in order and appends the bytes they denote; error 2 for a malformed token
// (the bytes before it are appended).
void append_header(std::string& out, std::span<const HeaderToken> tokens, std::int32_t file_size,
                   std::int32_t width, std::int32_t height);
// The same into an image file.
void write_header(BinaryOutput& out, std::span<const HeaderToken> tokens, std::int32_t file_size,
                  std::int32_t width, std::int32_t height);
}  // namespace detail

}  // namespace morlan
