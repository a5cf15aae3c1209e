/*
 * Carries one GDAL raster from creation to its finished GeoTIFF: a tiled work file takes blocks,
 * describe adds units and metadata, and make_cog builds overviews inside the work file and copies
 * it out. make_cog comes last, since the copy holds what the dataset has at that moment. The
 * object owns the dataset handle and closes it, while the work file stays on disk.
 */
#include "gis/area_raster.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "gis/gdal_handles.hpp"

namespace morlan::gis {

// GDAL stops an operation when its progress function returns 0, so keep_going's answer is returned
// and the terminal printer's is dropped.
int progress_and_break(double done, const char* message, void* data) {
  GDALTermProgress(done, message, data);
  return gdal::keep_going(done, message, data);
}

AreaRaster::AreaRaster(const std::filesystem::path& path, long long cols, long long rows,
                       Type type, const std::vector<std::string>& bands, double no_data,
                       const GeoTransform& t, Datum d)
    : path_(path), type_(type) {
  // GDAL takes sizes as int; the casts below would cut anything above 2147483647.
  if (cols > 0x7fffffff || rows > 0x7fffffff) throw GisError(path.string(), "the area is too large");
  GDALDriverH gtiff = GDALGetDriverByName("GTiff");
  if (!gtiff) gdal::fail(path, "GDAL has no GTiff driver");
  gdal::Options o;
  o.set("TILED", "YES");
  o.set("BLOCKXSIZE", "256");
  o.set("BLOCKYSIZE", "256");
  o.set("BIGTIFF", "IF_SAFER");
  // Blocks of sea are never written and take no room.
  o.set("SPARSE_OK", "TRUE");
  // Deflate rather than ZSTD: libtiff's ZSTD reader holds a large context per block, which
  // made the memory of the overviews grow with the width of the area.
  o.set("COMPRESS", "DEFLATE");
  o.set("ZLEVEL", "1");
  const gdal::SpatialRef srs(d, path);
  CPLErrorReset();
  ds_ = GDALCreate(gtiff, path.c_str(), static_cast<int>(cols), static_cast<int>(rows),
                   static_cast<int>(bands.size()), type == Type::byte ? GDT_Byte : GDT_Float32,
                   o.list);
  if (!ds_) gdal::fail(path, "cannot create the work raster");
  GeoTransform copy = t;
  if (GDALSetGeoTransform(ds_, copy.data()) != CE_None || GDALSetSpatialRef(ds_, srs.h) != CE_None)
    gdal::fail(path, "cannot place the work raster");
  // GDAL counts bands from 1, the vector from 0. An empty name still makes a band, one without a
  // description.
  for (std::size_t b = 0; b < bands.size(); ++b) {
    GDALRasterBandH band = GDALGetRasterBand(ds_, static_cast<int>(b) + 1);
    // Sparse blocks read back as this value, which is how sea that was never written becomes
    // NoData.
    if (GDALSetRasterNoDataValue(band, no_data) != CE_None) gdal::fail(path, "cannot set NoData");
    if (!bands[b].empty()) GDALSetDescription(band, bands[b].c_str());
  }
}

AreaRaster::AreaRaster(const std::filesystem::path& path, Type type, void* dataset)
    : path_(path), type_(type), ds_(dataset) {}

AreaRaster::~AreaRaster() {
  if (ds_) GDALClose(ds_);
}

void AreaRaster::describe(const std::string& unit,
                          const std::vector<std::pair<std::string, std::string>>& metadata) {
  for (int b = 1; b <= GDALGetRasterCount(ds_); ++b) {
    if (GDALSetRasterUnitType(GDALGetRasterBand(ds_, b), unit.c_str()) != CE_None)
      gdal::fail(path_, "cannot set the unit");
  }
  for (const auto& [name, value] : metadata) {
    if (GDALSetMetadataItem(ds_, name.c_str(), value.c_str(), nullptr) != CE_None)
      gdal::fail(path_, "cannot set the metadata");
  }
}

void AreaRaster::write(int band, long long x0, long long y0, int cols, int rows, const void* data) {
  const GDALDataType t = type_ == Type::byte ? GDT_Byte : GDT_Float32;
  if (GDALRasterIO(GDALGetRasterBand(ds_, band), GF_Write, static_cast<int>(x0),
                   static_cast<int>(y0), cols, rows, const_cast<void*>(data), cols, rows, t, 0,
                   0) != CE_None)
    gdal::fail(path_, "cannot write the work raster");
}

void AreaRaster::make_cog(const std::filesystem::path& cog, void* progress_data) {
  const bool floating = type_ == Type::float32;
  // The overviews are made in the work raster first, a band at a time through GDAL's block
  // cache: the COG driver's own way holds far more of a large raster in memory at once.
  std::vector<int> levels;
  const int longest = std::max(GDALGetRasterXSize(ds_), GDALGetRasterYSize(ds_));
  // Halves until the longer side fits one 256-pixel block: for 1000 pixels, 2 and 4 are taken
  // (1000 > 256, 1000 > 512) and 8 is not (1000 < 1024), so the last overview is 250 pixels long.
  for (int f = 2; longest > 256 * f / 2; f *= 2) levels.push_back(f);
  if (!levels.empty() &&
      GDALBuildOverviews(ds_, "AVERAGE", static_cast<int>(levels.size()), levels.data(), 0,
                         nullptr, gdal::keep_going, nullptr) != CE_None) {
    frame::check();
    gdal::fail(path_, "cannot make the overviews");
  }
  GDALFlushCache(ds_);
  GDALDriverH driver = GDALGetDriverByName("COG");
  if (!driver) gdal::fail(cog, "GDAL has no COG driver");
  gdal::Options o;
  o.set("COMPRESS", "DEFLATE");
  o.set("LEVEL", "1");
  o.set("PREDICTOR", floating ? "FLOATING_POINT" : "NO");
  o.set("BLOCKSIZE", "256");
  o.set("BIGTIFF", "IF_SAFER");
  // The copy takes the overviews made above; a raster of 256 pixels or less has none, and none are
  // then added.
  o.set("OVERVIEWS", "FORCE_USE_EXISTING");
  o.set("NUM_THREADS", "ALL_CPUS");
  CPLErrorReset();
  GDALDatasetH out =
      GDALCreateCopy(driver, cog.c_str(), ds_, FALSE, o.list, progress_and_break, progress_data);
  // Closed before the check, because the last blocks may be written at closing and an error such
  // as a full disk shows up there.
  if (out) GDALClose(out);
  if (!out || CPLGetLastErrorType() >= CE_Failure) {
    // A partial file is removed; ec keeps a failed removal from hiding the error that led here.
    std::error_code ec;
    std::filesystem::remove(cog, ec);
    frame::check();
    gdal::fail(cog, "cannot write the GeoTIFF");
  }
}

}  // namespace morlan::gis
