// The lines of "point.txt": the plain shape extraction writes them in, and what the range
// check and the grid take from a line.
#pragma once

#include <cstddef>
#include <string_view>

namespace morlan::point_lines {

// Longitude and latitude through "####.#########", the elevation through "#####.#", CR LF.
inline constexpr std::size_t plain_line = 39;
inline constexpr std::size_t lat_field_at = 15;  // the latitude's text in such a line

// Whether the plain_line bytes at q are such a line: field input reads it as exactly its
// three numbers, and the order of its coordinate texts (blanks before the digits, nine
// decimals) is the order of their values.
bool plain(const char* q);

// Whether a coordinate text has the plain shape, as longitude and as latitude alike: a line
// of two such texts and a plain elevation is plain.
bool plain_coordinate(std::string_view text);

// The value of a plain line's coordinate text (its 14 bytes at f), as field input reads it.
double field_value(const char* f);

// The parts of a line (without its line end) the grid reads: the longitude from its second
// character (13 of them), the latitude from its eighteenth (12), the elevation its last six.
std::string_view lon_part(std::string_view rec);
std::string_view lat_part(std::string_view rec);
std::string_view elevation_part(std::string_view rec);
// The same parts of a coordinate text alone, as it stands at the start of a line or in the
// latitude's place.
std::string_view lon_part_of_field(std::string_view lon_text);
std::string_view lat_part_of_field(std::string_view lat_text);

// The value of a coordinate part, and of an elevation part, as the text functions read them.
double coordinate(std::string_view part);
double elevation(std::string_view part);

}  // namespace morlan::point_lines
