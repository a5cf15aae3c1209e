// Every file this program writes through GDAL: the Cloud-Optimized GeoTIFFs of the maps and of
// the openness values, and GDAL's sidecar that places a BMP in a GIS.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gis/geo.hpp"
#include "gis/openness_raster.hpp"
#include "gis/warp.hpp"
#include "maps/bmp.hpp"

namespace morlan::gis {

// Registers GDAL's drivers and keeps its messages for our own one-line reports.
void start_gdal();
std::string gdal_version();

// Asks every GDAL write under way to stop: a run that ends early waits for its writers.
void stop_writing() noexcept;
bool writing_stopped() noexcept;
// Whether a writer stopped for a break (which the run's own check points then no longer see).
bool writer_interrupted() noexcept;

// Where a GeoTIFF lies: the run's lattice on the datum of the disc's mesh codes, or re-gridded
// from there onto another datum.
struct Placement {
  GeoTransform t{};
  Datum datum = Datum::tokyo;
  std::optional<Regrid> regrid;
};

// A map: one Byte band with the image's pixels, 255 (no point) as NoData; re-gridded by the
// nearest pixel.
void write_map_geotiff(const std::filesystem::path& path, const GreyImage& img, const Placement& p);
// One layer of values: a Float32 band (rows from north to south, NoData where a cell has no
// value) with its description and unit, the metadata on the dataset. A single band, so that a
// GIS shows it as a grey image. Re-gridded bilinearly.
struct ValueLayer {
  const std::vector<float>& values;
  int cols = 0, rows = 0;
  BandLabel label;
  const Metadata& metadata;
};
void write_values_geotiff(const std::filesystem::path& path, const ValueLayer& v, const Placement& p);
// <bmp>.aux.xml with the geotransform and the CRS, a new file; the image is only read. Each
// writer refuses a result that exists, and leaves nothing under its name if it fails.
void write_sidecar(const std::filesystem::path& bmp, const GeoTransform& t, Datum d);

}  // namespace morlan::gis
