// GDAL's C handles as owned values, for the files written through GDAL: datasets, option
// lists, the CRS of a datum, datasets in memory; failures as GisError with GDAL's own message.
#pragma once

#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include <filesystem>
#include <memory>
#include <string>

#include "gis/geo.hpp"

namespace morlan::gis::gdal {

struct CloseDataset {
  void operator()(void* ds) const {
    if (ds) GDALClose(ds);
  }
};
using Dataset = std::unique_ptr<void, CloseDataset>;

struct Options {
  char** list = nullptr;
  Options() = default;
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
  ~Options() { CSLDestroy(list); }
  void set(const char* name, const char* value) { list = CSLSetNameValue(list, name, value); }
};

// Throws the GisError of a failed GDAL call on path: "interrupted" when the writers were told
// to stop, "the disk is full" when there was no room, else what with GDAL's own message.
[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what);

struct SpatialRef {
  OGRSpatialReferenceH h;
  explicit SpatialRef(Datum d, const std::filesystem::path& path)
      : h(OSRNewSpatialReference(nullptr)) {
    if (OSRImportFromEPSG(h, epsg_code(d)) != OGRERR_NONE) {
      OSRDestroySpatialReference(h);
      fail(path, "GDAL does not know EPSG:" + std::to_string(epsg_code(d)));
    }
    // Geotransforms are in longitude, latitude order.
    OSRSetAxisMappingStrategy(h, OAMS_TRADITIONAL_GIS_ORDER);
  }
  ~SpatialRef() { OSRDestroySpatialReference(h); }
  SpatialRef(const SpatialRef&) = delete;
  SpatialRef& operator=(const SpatialRef&) = delete;
};

// A dataset in memory, placed by t on the datum.
Dataset memory_dataset(int cols, int rows, int bands, GDALDataType type, const GeoTransform& t,
                       Datum d, const std::filesystem::path& path);

// GDAL stops its work when this returns FALSE: Ctrl+C, or the end of the run on another
// thread, ends a GeoTIFF promptly.
int CPL_STDCALL keep_going(double done, const char* message, void* data);

}  // namespace morlan::gis::gdal
