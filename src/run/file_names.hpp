// Every name a run gives its files: the work files, and the maps and their companions, each
// derived from the base name the operator chose. Names work in either encoding (Shift-JIS
// inside the console phases, the edge's encoding in morlan-gis): only ASCII is added.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace morlan::file_names {

// The window's points as extraction writes them, and their grid cells.
inline constexpr const char* point_list = "point.txt";
inline constexpr const char* cell_list = "point.tmp";

// The three maps of a run, in the order they are made: above-ground, below-ground, composite.
inline std::array<std::string, 3> map_bases(std::string_view out_name) {
  const std::string n(out_name);
  return {n + "_chijou", n + "_chika", n};
}

// The openness records of the run.
inline std::string openness_file(std::string_view out_name) { return std::string(out_name) + ".mid"; }
// A map's bin file (one bin a line), its level file (one grey level a line), its image and its
// world file.
inline std::string bin_file(std::string_view base) { return std::string(base) + ".txt"; }
inline std::string level_file(std::string_view base) { return std::string(base) + ".mid"; }
inline std::string image_file(std::string_view base) { return std::string(base) + ".bmp"; }
inline std::string world_file(std::string_view base) { return std::string(base) + ".tfw"; }

// What morlan-gis adds: each map as a GeoTIFF, GDAL's sidecar of a BMP, and the values of the
// above-ground and of the below-ground map (the first two bases).
inline std::string geotiff_file(std::string_view base) { return std::string(base) + ".tif"; }
inline std::string sidecar_file(std::string_view image) { return std::string(image) + ".aux.xml"; }
inline std::array<std::string, 2> values_files(std::string_view out_name) {
  const std::array<std::string, 3> b = map_bases(out_name);
  return {b[0] + "_openness.tif", b[1] + "_openness.tif"};
}

}  // namespace morlan::file_names
