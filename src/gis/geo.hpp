// Where a run's maps lie on the earth: the datum, the geotransform of the grid, and reading
// back the maps and world files that a run leaves (no GDAL here).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "extraction/grid.hpp"

namespace morlan::gis {

// A failure of this program's own work, with the file concerned (in the edge's encoding).
class GisError : public std::runtime_error {
 public:
  GisError(std::string file, const std::string& why)
      : std::runtime_error(why), file_(std::move(file)) {}
  const std::string& file() const noexcept { return file_; }

 private:
  std::string file_;
};

// The geodetic datum of the mesh codes. The 50 m disc's codes are on the Tokyo datum; later
// issues of the same format are on JGD2000 or JGD2011.
enum class Datum { tokyo, jgd2000, jgd2011 };
std::optional<Datum> datum_named(std::string_view name);
const char* datum_name(Datum d);
int epsg_code(Datum d);

// GDAL's order: x of the upper-left corner, x size, 0, y of the upper-left corner, 0, y size.
using GeoTransform = std::array<double, 6>;

// The grid's pixel corners: a pixel is one mesh step wide and high, and the centre of the
// upper-left pixel is the westernmost and northernmost point, as in the world file.
GeoTransform grid_transform(const GridGeometry& g);

// An 8-bit map as MAKE_BMP writes it, rows from north to south (GDAL's order) without the
// padding of the file's rows.
struct GreyImage {
  int rows = 0, cols = 0;
  std::vector<std::uint8_t> pixels;  // rows x cols, the top row first
};
// Reads a map and checks that its header is the one MAKE_BMP writes; a GisError otherwise.
GreyImage read_map_bmp(const std::filesystem::path& path);

// The six numbers of a world file, in its line order.
struct WorldFile {
  double x_size = 0, rotation_y = 0, rotation_x = 0, y_size = 0, x_centre = 0, y_centre = 0;
};
// Reads a world file of six numeric lines; a GisError when it is missing or damaged.
WorldFile read_world_file(const std::filesystem::path& path);

// The geotransform of a map from its world file, checked to be one that MAKE_BMP wrote for an
// image of this size: the mesh steps, no rotation, the image on the earth. The steps are the
// exact mesh steps, the corner the world file's centre less half a step.
GeoTransform map_transform(const WorldFile& w, int rows, int cols,
                           const std::filesystem::path& world_path);

}  // namespace morlan::gis
