// The rasters of an area on disk: a tiled GeoTIFF (BigTIFF where needed) written a tile at a
// time, then made into a Cloud-Optimized GeoTIFF with internal overviews.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gis/geo.hpp"

namespace morlan::gis {

class AreaRaster {
 public:
  enum class Type { byte, float32 };
  // A new tiled GeoTIFF at path; every band has the NoData value and, if given, a
  // description.
  AreaRaster(const std::filesystem::path& path, long long cols, long long rows, Type type,
             const std::vector<std::string>& bands, double no_data, const GeoTransform& t,
             Datum d);
  // A raster made elsewhere (a re-gridded one), taken over with its file at path.
  AreaRaster(const std::filesystem::path& path, Type type, void* dataset);
  ~AreaRaster();
  AreaRaster(const AreaRaster&) = delete;
  AreaRaster& operator=(const AreaRaster&) = delete;

  // The unit type of every band and the dataset's metadata, both kept in the COG.
  void describe(const std::string& unit, const std::vector<std::pair<std::string, std::string>>& metadata);
  // A block of one band (from 1), rows of cols values of the raster's type.
  void write(int band, long long x0, long long y0, int cols, int rows, const void* data);
  void* dataset() const { return ds_; }
  const std::filesystem::path& path() const { return path_; }
  Type type() const { return type_; }
  // The Cloud-Optimized GeoTIFF of the raster at cog, a new file; progress as GDAL reports it.
  void make_cog(const std::filesystem::path& cog, void* progress_data);

 private:
  std::filesystem::path path_;
  Type type_;
  void* ds_ = nullptr;
};

// GDAL's own terminal progress, which also stops the work when Ctrl+C was pressed.
int progress_and_break(double done, const char* message, void* data);

}  // namespace morlan::gis
