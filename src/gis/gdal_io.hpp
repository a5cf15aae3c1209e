// Every file this program writes through GDAL: the Cloud-Optimized GeoTIFFs of the maps and of
// the openness values, and GDAL's sidecar that places a BMP in a GIS.
#pragma once

#include <filesystem>
#include <string>

#include "gis/geo.hpp"
#include "gis/openness_raster.hpp"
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

// A map: one Byte band with the image's pixels, 255 (no point) as NoData.
void write_map_geotiff(const std::filesystem::path& path, const GreyImage& img,
                       const GeoTransform& t, Datum d);
// The values: two Float32 bands, above-ground and below-ground openness in radians.
void write_values_geotiff(const std::filesystem::path& path, const OpennessRaster& v,
                          const GeoTransform& t, Datum d);
// <bmp>.aux.xml with the geotransform and the CRS, a new file; the image is only read. Each
// writer refuses a result that exists, and leaves nothing under its name if it fails.
void write_sidecar(const std::filesystem::path& bmp, const GeoTransform& t, Datum d);

}  // namespace morlan::gis
