// Rasters read back through GDAL, as a GIS user's tools read them: for the tests of the
// programs that write GeoTIFFs (they link GDAL).
#pragma once

#include <gtest/gtest.h>

#include <gdal.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace morlan {

struct Raster {
  int rows = 0, cols = 0, bands = 0, overviews = 0;
  std::array<double, 6> gt{};
  std::vector<std::vector<float>> data;  // per band, rows x cols
  std::vector<std::string> descriptions, units;
  std::vector<double> no_data;
  std::string layout, compression;
  std::map<std::string, std::string> metadata;  // of the dataset's default domain
};

// A geotransform on the mesh lattice: steps of exactly 2.25 and 1.5 seconds, the corner half a
// step off a lattice point, to the last bit.
inline void expect_on_lattice(const std::array<double, 6>& t) {
  EXPECT_EQ(t[1], 0.000625);
  EXPECT_EQ(t[5], -1 / 2400.0);
  EXPECT_EQ(t[2], 0.0);
  EXPECT_EQ(t[4], 0.0);
  const long long x = std::llround(t[0] * 3200), y = std::llround(t[3] * 4800);
  EXPECT_EQ(std::abs(x % 2), 1) << t[0];
  EXPECT_EQ(std::abs(y % 2), 1) << t[3];
  EXPECT_EQ(t[0], x / 3200.0);
  EXPECT_EQ(t[3], y / 4800.0);
}

inline Raster read_raster(const std::filesystem::path& path) {
  GDALAllRegister();
  Raster r;
  GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
  if (!ds) {
    ADD_FAILURE() << "GDAL cannot open " << path;
    return r;
  }
  r.cols = GDALGetRasterXSize(ds);
  r.rows = GDALGetRasterYSize(ds);
  r.bands = GDALGetRasterCount(ds);
  GDALGetGeoTransform(ds, r.gt.data());
  if (const char* v = GDALGetMetadataItem(ds, "LAYOUT", "IMAGE_STRUCTURE")) r.layout = v;
  if (const char* v = GDALGetMetadataItem(ds, "COMPRESSION", "IMAGE_STRUCTURE")) r.compression = v;
  for (char** item = GDALGetMetadata(ds, nullptr); item && *item; ++item) {
    const std::string kv = *item;
    const std::size_t eq = kv.find('=');
    if (eq != std::string::npos) r.metadata[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (int b = 1; b <= r.bands; ++b) {
    GDALRasterBandH band = GDALGetRasterBand(ds, b);
    std::vector<float> v(static_cast<std::size_t>(r.rows) * r.cols);
    EXPECT_EQ(GDALRasterIO(band, GF_Read, 0, 0, r.cols, r.rows, v.data(), r.cols, r.rows,
                           GDT_Float32, 0, 0),
              CE_None);
    r.data.push_back(std::move(v));
    r.descriptions.push_back(GDALGetDescription(band));
    r.units.push_back(GDALGetRasterUnitType(band));
    int has = 0;
    const double nd = GDALGetRasterNoDataValue(band, &has);
    r.no_data.push_back(has ? nd : NAN);
    if (b == 1) r.overviews = GDALGetOverviewCount(band);
  }
  GDALClose(ds);
  return r;
}

}  // namespace morlan
