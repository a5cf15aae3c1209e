#include "gis/geo.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "extraction/dialogue.hpp"
#include "maps/maps.hpp"

namespace morlan::gis {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t header_bytes = 1078;  // file and information headers, 256-entry palette

std::uint32_t le32(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at])) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3])) << 24;
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    std::error_code ec;
    if (!fs::exists(path, ec)) throw GisError(path.string(), "the file is missing");
    throw GisError(path.string(), std::string("the file cannot be read: ") + std::strerror(err));
  }
  std::string bytes;
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) bytes.append(buf, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) throw GisError(path.string(), "the file cannot be read");
  return bytes;
}

// The header MAKE_BMP writes for an image of this size.
std::string expected_header(std::uint32_t rows, std::uint32_t cols, std::uint32_t file_size) {
  std::string h;
  morlan::detail::append_header(h, morlan::detail::header_template(),
                                static_cast<std::int32_t>(file_size),
                                static_cast<std::int32_t>(cols), static_cast<std::int32_t>(rows));
  return h;
}

// Within the printed precision of a world-file line of this many decimals.
bool near(double a, double b, int decimals) {
  return std::fabs(a - b) <= 0.5 * std::pow(10.0, -decimals) * (1 + 1e-6);
}

}  // namespace

std::optional<Datum> datum_named(std::string_view name) {
  if (name == "tokyo") return Datum::tokyo;
  if (name == "jgd2000") return Datum::jgd2000;
  if (name == "jgd2011") return Datum::jgd2011;
  return std::nullopt;
}

const char* datum_name(Datum d) {
  switch (d) {
    case Datum::tokyo: return "tokyo";
    case Datum::jgd2000: return "jgd2000";
    case Datum::jgd2011: return "jgd2011";
  }
  return "tokyo";
}

int epsg_code(Datum d) {
  switch (d) {
    case Datum::tokyo: return 4301;
    case Datum::jgd2000: return 4612;
    case Datum::jgd2011: return 6668;
  }
  return 4301;
}

GeoTransform grid_transform(const GridGeometry& g) {
  return {g.data_xmin - lon_step / 2, lon_step, 0.0, g.data_ymax + lat_step / 2, 0.0, -lat_step};
}

GreyImage read_map_bmp(const fs::path& path) {
  const std::string bytes = read_whole(path);
  const std::string name = path.string();
  if (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M')
    throw GisError(name, "not a BMP image");
  const std::uint32_t cols = le32(bytes, 18), rows = le32(bytes, 22);
  if (cols < 1 || cols > static_cast<std::uint32_t>(grid_limit) || rows < 1 ||
      rows > static_cast<std::uint32_t>(grid_limit))
    throw GisError(name, "width " + std::to_string(static_cast<std::int32_t>(cols)) +
                             " and height " + std::to_string(static_cast<std::int32_t>(rows)) +
                             " are not those of a map (1 to 2200 each)");
  const std::uint32_t row_bytes = (cols + 3) / 4 * 4;
  const std::uint32_t file_size = row_bytes * rows + header_bytes;
  if (bytes.size() < header_bytes ||
      bytes.compare(0, header_bytes, expected_header(rows, cols, file_size)) != 0)
    throw GisError(name, "not a map as Morlan writes it (8-bit grey BMP with its palette)");
  if (bytes.size() != file_size)
    throw GisError(name, "the image is " + std::to_string(bytes.size()) + " bytes long, " +
                             "its header says " + std::to_string(file_size));
  GreyImage img;
  img.rows = static_cast<int>(rows);
  img.cols = static_cast<int>(cols);
  img.pixels.resize(static_cast<std::size_t>(rows) * cols);
  // The file's rows run from south to north; GDAL's from north to south.
  for (std::uint32_t y = 0; y < rows; ++y) {
    const std::size_t from = header_bytes + static_cast<std::size_t>(rows - 1 - y) * row_bytes;
    std::memcpy(img.pixels.data() + static_cast<std::size_t>(y) * cols, bytes.data() + from, cols);
  }
  return img;
}

WorldFile read_world_file(const fs::path& path) {
  std::string text = read_whole(path);
  const std::string name = path.string();
  // A text file of Morlan's ends with the byte 1A hex.
  if (!text.empty() && text.back() == '\x1a') text.pop_back();
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  if (lines.size() != 6)
    throw GisError(name, "a world file has 6 lines, this one " + std::to_string(lines.size()));
  double v[6];
  for (int i = 0; i < 6; ++i) {
    const std::string& s = lines[i];
    char* end = nullptr;
    errno = 0;
    v[i] = s.empty() ? 0 : std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v[i]))
      throw GisError(name, "line " + std::to_string(i + 1) + " is not a number: \"" + s + "\"");
  }
  return {v[0], v[1], v[2], v[3], v[4], v[5]};
}

GeoTransform map_transform(const WorldFile& w, int rows, int cols, const fs::path& world_path) {
  const std::string name = world_path.string();
  // The world file prints the steps with 10 decimals and the position with 8.
  if (!near(w.x_size, lon_step, 10))
    throw GisError(name, "line 1: a column is not 2.25 seconds of longitude");
  if (!near(w.rotation_y, 0, 10) || !near(w.rotation_x, 0, 10))
    throw GisError(name, "lines 2 and 3: the image is rotated");
  if (!near(w.y_size, -lat_step, 10))
    throw GisError(name, "line 4: a row is not 1.5 seconds of latitude southwards");
  const GeoTransform t{w.x_centre - lon_step / 2, lon_step, 0.0, w.y_centre + lat_step / 2, 0.0,
                       -lat_step};
  const double east = t[0] + cols * lon_step, south = t[3] - rows * lat_step;
  if (t[0] < -180 || east > 180 || t[3] > 90 || south < -90)
    throw GisError(name, "lines 5 and 6 place the " + std::to_string(cols) + " x " +
                             std::to_string(rows) + " image off the earth");
  return t;
}

}  // namespace morlan::gis
