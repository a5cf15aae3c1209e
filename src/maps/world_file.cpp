/*
 * Writes a map's six-line world file and reads one back. The writer prints four fixed lines, then
 * west and north; the reader splits the text that read_regular_file returns and gives the six
 * numbers in file order, or throws a FileError.
 */
#include "maps/world_file.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <vector>

#include "maps/read_back.hpp"
#include "run/file_names.hpp"
#include "runtime/channels.hpp"
#include "runtime/numtext.hpp"

namespace morlan {
namespace {

// A coordinate through "####.########" with every blank taken out.
std::string coordinate_line(double degrees) {
  std::string text = numtext::format(degrees, "####.########");
  std::erase(text, ' ');
  return text;
}

}  // namespace

void WORLD_FILE(const std::string& base_name, double west, double north) {
  TextOutput out(2, file_names::world_file(base_name));
  out.print("0.0006250000");
  out.print("-0.0000000000");
  out.print("0.0000000000");
  out.print("-0.0004166667");
  out.print(coordinate_line(west));
  out.print(coordinate_line(north));
  close_all();
}

WorldFile read_world_file(const std::filesystem::path& path) {
  std::string text = read_regular_file(path);
  const std::string name = path.string();
  // A text file of Morlan's ends with the byte 1A hex.
  if (!text.empty() && text.back() == '\x1a') text.pop_back();
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A line end after the last line adds no empty line, so six ended lines count as six; a 1A left
  // in place would make a seventh.
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  if (lines.size() != 6)
    throw FileError(name, "a world file has 6 lines, this one " + std::to_string(lines.size()));
  double v[6];
  for (int i = 0; i < 6; ++i) {
    const std::string& s = lines[static_cast<std::size_t>(i)];
    char* end = nullptr;
    // strtod sets errno only on failure, so an old ERANGE would refuse a good line. It must also
    // use up the whole line: "0.5x" stops at x and is refused.
    errno = 0;
    v[i] = s.empty() ? 0 : std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v[i]))
      throw FileError(name, "line " + std::to_string(i + 1) + " is not a number: \"" + s + "\"");
  }
  return {v[0], v[1], v[2], v[3], v[4], v[5]};
}

}  // namespace morlan
