// Where a run's maps lie on the earth: the datum and the geotransform on the mesh lattice (no
// GDAL here).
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
#include "maps/read_back.hpp"
#include "maps/world_file.hpp"

namespace morlan::gis {

// A failure of this program's own work, with the file concerned: the one kind of file failure
// that the readers of the maps raise too.
using GisError = FileError;

// The geodetic datum of the mesh codes. The 50 m disc's codes are on the Tokyo datum; later
// issues of the same format are on JGD2000 or JGD2011.
enum class Datum { tokyo, jgd2000, jgd2011 };
std::optional<Datum> datum_named(std::string_view name);
const char* datum_name(Datum d);
int epsg_code(Datum d);

// GDAL's order: x of the upper-left corner, x size, 0, y of the upper-left corner, 0, y size.
using GeoTransform = std::array<double, 6>;

// The mesh lattice: 1600 columns and 2400 rows to a degree, every point of the disc on it.
inline constexpr double lattice_lon_step = 0.000625;      // 2.25 seconds of arc, exactly
inline constexpr double lattice_lat_step = 1.0 / 2400.0;  // 1.5 seconds of arc, to the last bit
// The pixel corners of a map whose upper-left pixel is centred on the lattice point at (or
// nearest to) west, north: the lattice steps, and the corner from the point's integer lattice
// position, so that every map of a disc lies on one pixel grid.
GeoTransform lattice_transform(double west, double north);
// A run's grid: its westernmost and northernmost point is the centre of the upper-left pixel,
// as in the world file.
GeoTransform grid_transform(const GridGeometry& g);

// The geotransform of a map from its world file, checked to be one that MAKE_BMP wrote for an
// image of this size (the mesh steps as printed, no rotation, the upper-left point on the
// lattice, the image on the earth), snapped to the lattice.
GeoTransform map_transform(const WorldFile& w, int rows, int cols,
                           const std::filesystem::path& world_path);

}  // namespace morlan::gis
