#include "gis/gdal_io.hpp"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "gis/gdal_handles.hpp"
#include "gis/output_folder.hpp"
#include "run/file_names.hpp"
#include "runtime/frame.hpp"

namespace morlan::gis {
namespace {

namespace fs = std::filesystem;

using gdal::Dataset;
using gdal::fail;
using gdal::keep_going;
using gdal::memory_dataset;
using gdal::Options;
using gdal::SpatialRef;

void put_band(const Dataset& ds, int band, GDALDataType type, const void* data, int cols, int rows,
              double no_data, const fs::path& path) {
  GDALRasterBandH b = GDALGetRasterBand(ds.get(), band);
  if (GDALRasterIO(b, GF_Write, 0, 0, cols, rows, const_cast<void*>(data), cols, rows, type, 0,
                   0) != CE_None ||
      GDALSetRasterNoDataValue(b, no_data) != CE_None)
    fail(path, "cannot hold the image in memory");
}

void write_cog(const fs::path& path, const Dataset& src, bool floating) {
  // A file of values is four times the bytes of a map and hardly compresses: it gets every
  // processor; the three maps are written at once, one thread each. Written under a
  // temporary name: the result's name only ever holds a whole GeoTIFF.
  PendingFile file(path.string());
  GDALDriverH cog = GDALGetDriverByName("COG");
  if (!cog) fail(path, "GDAL has no COG driver");
  Options o;
  o.set("COMPRESS", "DEFLATE");
  // The quickest level: a run writes four files of up to 2200 x 2200 pixels, and level 6
  // makes them only a tenth smaller for three times the time.
  o.set("LEVEL", "1");
  o.set("PREDICTOR", floating ? "FLOATING_POINT" : "NO");
  // Small tiles: a map of the 50 m disc is at most 2200 pixels a side, and overviews start
  // where an image is larger than a tile.
  o.set("BLOCKSIZE", "256");
  // The overviews are made in memory first: the driver would otherwise make them through a
  // temporary file.
  std::vector<int> levels;
  for (int f = 2; std::max(GDALGetRasterXSize(src.get()), GDALGetRasterYSize(src.get())) > 256 * f / 2; f *= 2)
    levels.push_back(f);
  if (!levels.empty() &&
      GDALBuildOverviews(src.get(), "AVERAGE", static_cast<int>(levels.size()), levels.data(), 0,
                         nullptr, keep_going, nullptr) != CE_None)
    fail(path, "cannot make the overviews");
  o.set("OVERVIEWS", "FORCE_USE_EXISTING");
  if (floating) o.set("NUM_THREADS", "ALL_CPUS");
  CPLErrorReset();
  errno = 0;
  GDALDatasetH out =
      GDALCreateCopy(cog, file.temp().c_str(), src.get(), FALSE, o.list, keep_going, nullptr);
  if (out) GDALClose(out);
  if (!out || CPLGetLastErrorType() >= CE_Failure || writing_stopped())
    fail(path, "cannot write the GeoTIFF");
  file.publish();
}

}  // namespace

void start_gdal() {
  CPLSetErrorHandler(CPLQuietErrorHandler);
  CPLSetConfigOption("GDAL_PAM_ENABLED", "YES");
  GDALAllRegister();
}

std::string gdal_version() { return GDALVersionInfo("RELEASE_NAME"); }

void write_map_geotiff(const fs::path& path, const GreyImage& img, const Placement& p) {
  Dataset ds = memory_dataset(img.cols, img.rows, 1, GDT_Byte, p.t, p.datum, path);
  put_band(ds, 1, GDT_Byte, img.pixels.data(), img.cols, img.rows, 255, path);
  if (p.regrid) ds = regridded(ds, *p.regrid, Resampling::nearest, path);
  write_cog(path, ds, false);
}

void write_values_geotiff(const fs::path& path, const ValueLayer& v, const Placement& p) {
  Dataset ds = memory_dataset(v.cols, v.rows, 1, GDT_Float32, p.t, p.datum, path);
  put_band(ds, 1, GDT_Float32, v.values.data(), v.cols, v.rows, OpennessRaster::no_data, path);
  if (p.regrid) ds = regridded(ds, *p.regrid, Resampling::bilinear, path);
  GDALRasterBandH b = GDALGetRasterBand(ds.get(), 1);
  GDALSetDescription(b, v.label.description.c_str());
  if (GDALSetRasterUnitType(b, v.label.unit.c_str()) != CE_None) fail(path, "cannot set the unit");
  for (const auto& [name, value] : v.metadata)
    if (GDALSetMetadataItem(ds.get(), name.c_str(), value.c_str(), nullptr) != CE_None)
      fail(path, "cannot set the metadata");
  write_cog(path, ds, true);
}

void write_sidecar(const fs::path& bmp, const GeoTransform& t, Datum d) {
  const SpatialRef srs(d, bmp);
  // GDAL writes the sidecar beside the image it opened, merging what it finds there and
  // following links: it opens the image under a temporary name of its own (a hard link), so
  // that its sidecar is a new file, renamed into place when whole.
  const fs::path aux = file_names::sidecar_file(bmp.string());
  const std::string image_link = temp_name(bmp.string());
  if (::link(bmp.c_str(), image_link.c_str()) != 0)
    throw GisError(bmp.string(), std::string("cannot open the image for its sidecar: ") +
                                     std::strerror(errno));
  struct Unlink {
    std::string path;
    ~Unlink() { ::unlink(path.c_str()); }
  } unlink_image{image_link};
  // GDAL's own name for the sidecar of the linked image is the temporary name.
  PendingFile sidecar(aux.string(), file_names::sidecar_file(image_link));
  {
    const char* const only_bmp[] = {"BMP", nullptr};
    CPLErrorReset();
    Dataset ds(GDALOpenEx(image_link.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, only_bmp, nullptr,
                          nullptr));
    if (!ds) fail(bmp, "GDAL cannot open the image");
    GeoTransform copy = t;
    // Opened read-only, the image keeps its bytes: GDAL keeps what is set in its sidecar.
    // White (255) is no point, as in the map's GeoTIFF.
    if (GDALSetGeoTransform(ds.get(), copy.data()) != CE_None ||
        GDALSetSpatialRef(ds.get(), srs.h) != CE_None ||
        GDALSetRasterNoDataValue(GDALGetRasterBand(ds.get(), 1), 255) != CE_None)
      fail(bmp, "cannot place the image");
    CPLErrorReset();
    errno = 0;
    GDALClose(ds.release());
    if (CPLGetLastErrorType() >= CE_Failure) fail(aux, "cannot write the sidecar");
  }
  struct stat st {};
  if (::stat(sidecar.temp().c_str(), &st) != 0 || st.st_size == 0)
    fail(aux, "GDAL did not write the sidecar");
  sidecar.publish();
}

}  // namespace morlan::gis
