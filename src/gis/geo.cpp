#include "gis/geo.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace morlan::gis {
namespace {

namespace fs = std::filesystem;

// Within the printed precision of a world-file line of this many decimals.
bool near(double a, double b, int decimals) {
  return std::fabs(a - b) <= 0.5 * std::pow(10.0, -decimals) * (1 + 1e-6);
}

// The lattice position of a coordinate: points lie on the lattice to far better than half a
// step, whatever arithmetic placed them.
long long lattice_index(double degrees, int per_degree) {
  return std::llround(static_cast<long double>(degrees) * per_degree);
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

GeoTransform lattice_transform(double west, double north) {
  const long long col = lattice_index(west, 1600), row = lattice_index(north, 2400);
  // Half a step off the point, as one division of exact integers: the corner is the double
  // nearest the lattice corner.
  return {static_cast<double>(2 * col - 1) / 3200.0, lattice_lon_step, 0.0,
          static_cast<double>(2 * row + 1) / 4800.0, 0.0, -lattice_lat_step};
}

GeoTransform grid_transform(const GridGeometry& g) {
  return lattice_transform(g.data_xmin, g.data_ymax);
}

GeoTransform map_transform(const WorldFile& w, int rows, int cols, const fs::path& world_path) {
  const std::string name = world_path.string();
  // The world file prints the steps with 10 decimals and the position with 8.
  if (!near(w.x_size, lattice_lon_step, 10))
    throw GisError(name, "line 1: a column is not 2.25 seconds of longitude");
  if (!near(w.rotation_y, 0, 10) || !near(w.rotation_x, 0, 10))
    throw GisError(name, "lines 2 and 3: the image is rotated");
  if (!near(w.y_size, -lattice_lat_step, 10))
    throw GisError(name, "line 4: a row is not 1.5 seconds of latitude southwards");
  if (!std::isfinite(w.x_centre) || !std::isfinite(w.y_centre) || std::fabs(w.x_centre) > 360 ||
      std::fabs(w.y_centre) > 180)
    throw GisError(name, "lines 5 and 6 place the image off the earth");
  const double lon_off = w.x_centre * 1600 - static_cast<double>(lattice_index(w.x_centre, 1600));
  const double lat_off = w.y_centre * 2400 - static_cast<double>(lattice_index(w.y_centre, 2400));
  if (std::fabs(lon_off) > 0.1 || std::fabs(lat_off) > 0.1)
    throw GisError(name, "lines 5 and 6: the upper-left point is not a point of the mesh");
  const GeoTransform t = lattice_transform(w.x_centre, w.y_centre);
  const double east = t[0] + cols * t[1], south = t[3] + rows * t[5];
  if (t[0] < -180 || east > 180 || t[3] > 90 || south < -90)
    throw GisError(name, "lines 5 and 6 place the " + std::to_string(cols) + " x " +
                             std::to_string(rows) + " image off the earth");
  return t;
}

}  // namespace morlan::gis
