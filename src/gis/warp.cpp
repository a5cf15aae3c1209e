#include "gis/warp.hpp"

#include <gdal_alg.h>
#include <gdalwarper.h>
#include <proj.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "runtime/frame.hpp"

namespace morlan::gis {
namespace {

namespace fs = std::filesystem;
using gdal::Dataset;
using gdal::fail;
using gdal::memory_dataset;

// PROJ's objects, destroyed with their owners.
struct ProjContext {
  PJ_CONTEXT* ctx = proj_context_create();
  // What goes wrong is told in the one line of the report, not on standard error.
  ProjContext() { proj_log_level(ctx, PJ_LOG_NONE); }
  ~ProjContext() { proj_context_destroy(ctx); }
  ProjContext(const ProjContext&) = delete;
  ProjContext& operator=(const ProjContext&) = delete;
};
struct DestroyPj {
  void operator()(PJ* p) const { proj_destroy(p); }
};
using Pj = std::unique_ptr<PJ, DestroyPj>;
struct DestroyList {
  void operator()(PJ_OBJ_LIST* l) const { proj_list_destroy(l); }
};
struct DestroyFactory {
  void operator()(PJ_OPERATION_FACTORY_CONTEXT* f) const { proj_operation_factory_context_destroy(f); }
};

std::string epsg(Datum d) { return "EPSG:" + std::to_string(epsg_code(d)); }

[[noreturn]] void no_transformation(Datum from, Datum to, const std::string& why) {
  throw GisError("", "PROJ has no transformation from " + std::string(datum_name(from)) + " (" +
                         epsg(from) + ") to " + datum_name(to) + " (" + epsg(to) + ")" + why);
}

// The operations PROJ offers for the area, best first, and the first it can carry out.
Pj chosen_operation(const ProjContext& p, Datum from, Datum to, double west, double south,
                    double east, double north) {
  const Pj src(proj_create(p.ctx, epsg(from).c_str())), dst(proj_create(p.ctx, epsg(to).c_str()));
  if (!src || !dst) no_transformation(from, to, ": PROJ does not know the datums");
  const std::unique_ptr<PJ_OPERATION_FACTORY_CONTEXT, DestroyFactory> f(
      proj_create_operation_factory_context(p.ctx, nullptr));
  proj_operation_factory_context_set_area_of_interest(p.ctx, f.get(), west, south, east, north);
  proj_operation_factory_context_set_spatial_criterion(
      p.ctx, f.get(), PROJ_SPATIAL_CRITERION_PARTIAL_INTERSECTION);
  proj_operation_factory_context_set_grid_availability_use(
      p.ctx, f.get(), PROJ_GRID_AVAILABILITY_DISCARD_OPERATION_IF_MISSING_GRID);
  // A ballpark transformation keeps the coordinates: the maps would land hundreds of metres off.
  proj_operation_factory_context_set_allow_ballpark_transformations(p.ctx, f.get(), 0);
  const std::unique_ptr<PJ_OBJ_LIST, DestroyList> ops(
      proj_create_operations(p.ctx, src.get(), dst.get(), f.get()));
  const int n = ops ? proj_list_get_count(ops.get()) : 0;
  for (int i = 0; i < n; ++i) {
    Pj op(proj_list_get(p.ctx, ops.get(), i));
    if (op && proj_coordoperation_is_instantiable(p.ctx, op.get()) &&
        !proj_coordoperation_has_ballpark_transformation(p.ctx, op.get()))
      return op;
  }
  no_transformation(from, to, " for this window that it can carry out here");
}

// The lattice index of the first pixel at or after (or before) a coordinate: pixels half a
// step either side of their point, or cells from their index to the next.
long long first_centre(double degrees, long long per_degree, bool cells) {
  return static_cast<long long>(
      std::floor(static_cast<long double>(degrees) * per_degree + (cells ? 0.0L : 0.5L)));
}
long long last_centre(double degrees, long long per_degree, bool cells) {
  return static_cast<long long>(
      std::ceil(static_cast<long double>(degrees) * per_degree - (cells ? 1.0L : 0.5L)));
}

struct DestroyTransformer {
  void operator()(void* t) const {
    if (t) GDALDestroyTransformer(t);
  }
};
struct DestroyWarpOptions {
  void operator()(GDALWarpOptions* o) const { GDALDestroyWarpOptions(o); }
};

// One warp of band 1 of src into band 1 of dst.
void warp(const Dataset& src, const Dataset& dst, const Regrid& r, GDALResampleAlg alg,
          const fs::path& path) {
  gdal::Options to;
  to.set("COORDINATE_OPERATION", r.operation.c_str());
  void* exact = GDALCreateGenImgProjTransformer2(src.get(), dst.get(), to.list);
  if (!exact) fail(path, "GDAL cannot transform the map");
  // As gdalwarp does: exact transformations along each line, linear between them where that
  // stays within an eighth of a pixel.
  std::unique_ptr<void, DestroyTransformer> approx(
      GDALCreateApproxTransformer(GDALGenImgProjTransform, exact, 0.125));
  if (!approx) {
    GDALDestroyTransformer(exact);
    fail(path, "GDAL cannot transform the map");
  }
  GDALApproxTransformerOwnsSubtransformer(approx.get(), TRUE);

  std::unique_ptr<GDALWarpOptions, DestroyWarpOptions> wo(GDALCreateWarpOptions());
  wo->hSrcDS = src.get();
  wo->hDstDS = dst.get();
  wo->eResampleAlg = alg;
  wo->nBandCount = 1;
  wo->panSrcBands = static_cast<int*>(CPLMalloc(sizeof(int)));
  wo->panDstBands = static_cast<int*>(CPLMalloc(sizeof(int)));
  wo->panSrcBands[0] = wo->panDstBands[0] = 1;
  int has = 0;
  const double no_data = GDALGetRasterNoDataValue(GDALGetRasterBand(src.get(), 1), &has);
  wo->padfSrcNoDataReal = static_cast<double*>(CPLMalloc(sizeof(double)));
  wo->padfDstNoDataReal = static_cast<double*>(CPLMalloc(sizeof(double)));
  wo->padfSrcNoDataReal[0] = wo->padfDstNoDataReal[0] = no_data;
  // Outside the map is no point.
  wo->papszWarpOptions = CSLSetNameValue(wo->papszWarpOptions, "INIT_DEST", "NO_DATA");
  wo->pfnTransformer = GDALApproxTransform;
  wo->pTransformerArg = approx.get();
  wo->pfnProgress = gdal::keep_going;

  CPLErrorReset();
  GDALWarpOperationH op = GDALCreateWarpOperation(wo.get());
  if (!op) fail(path, "GDAL cannot set up the warp");
  const CPLErr e = GDALChunkAndWarpImage(op, 0, 0, r.cols, r.rows);
  GDALDestroyWarpOperation(op);
  // A chunk whose points fail to transform is skipped with no more than an error message.
  if (e != CE_None || CPLGetLastErrorType() >= CE_Failure) {
    frame::check();
    fail(path, "GDAL cannot re-grid the map");
  }
}

Dataset target(const Dataset& src, const Regrid& r, const fs::path& path, const fs::path& work_file) {
  GDALRasterBandH b = GDALGetRasterBand(src.get(), 1);
  const GDALDataType type = GDALGetRasterDataType(b);
  Dataset dst;
  if (work_file.empty()) {
    dst = memory_dataset(r.cols, r.rows, 1, type, r.t, r.to, path);
  } else {
    GDALDriverH gtiff = GDALGetDriverByName("GTiff");
    if (!gtiff) fail(path, "GDAL has no GTiff driver");
    gdal::Options o;
    o.set("TILED", "YES");
    o.set("BIGTIFF", "IF_SAFER");
    o.set("COMPRESS", "DEFLATE");
    o.set("ZLEVEL", "1");
    dst.reset(GDALCreate(gtiff, work_file.c_str(), r.cols, r.rows, 1, type, o.list));
    if (!dst) fail(work_file, "cannot create the work raster");
    const gdal::SpatialRef srs(r.to, path);
    GeoTransform t = r.t;
    if (GDALSetGeoTransform(dst.get(), t.data()) != CE_None || GDALSetSpatialRef(dst.get(), srs.h) != CE_None)
      fail(work_file, "cannot place the work raster");
  }
  int has = 0;
  const double no_data = GDALGetRasterNoDataValue(b, &has);
  if (GDALSetRasterNoDataValue(GDALGetRasterBand(dst.get(), 1), no_data) != CE_None)
    fail(path, "cannot hold the image in memory");
  return dst;
}

}  // namespace

std::string Regrid::description() const {
  char accuracy[64] = "";
  if (accuracy_m >= 0) std::snprintf(accuracy, sizeof accuracy, ", accuracy %g m", accuracy_m);
  return std::string(datum_name(to)) + " (" + epsg(to) + ") by \"" + name + "\"" + accuracy;
}

Regrid plan_regrid(const GeoTransform& t, int cols, int rows, Datum from, Datum to,
                   const Lattice& lattice) {
  const double west = t[0], north = t[3], east = t[0] + cols * t[1], south = t[3] + rows * t[5];
  const ProjContext p;
  const Pj chosen = chosen_operation(p, from, to, west, south, east, north);
  // GDAL takes the pipeline in the datums' own axis order (latitude first); the extent below is
  // found in longitude, latitude order, as the geotransforms are.
  const char* pipeline = proj_as_proj_string(p.ctx, chosen.get(), PJ_PROJ_5, nullptr);
  const Pj op(proj_normalize_for_visualization(p.ctx, chosen.get()));
  if (!pipeline || !op) no_transformation(from, to, ": PROJ cannot write it as a pipeline");
  Regrid r;
  r.from = from;
  r.to = to;
  r.operation = pipeline;
  r.name = proj_get_name(chosen.get());
  r.accuracy_m = proj_coordoperation_get_accuracy(p.ctx, chosen.get());

  // The extent of the maps on the target datum, from points along the edges of the pixels.
  double lo_x = std::numeric_limits<double>::infinity(), hi_x = -lo_x, lo_y = lo_x, hi_y = -lo_x;
  constexpr int steps = 32;
  for (int i = 0; i <= steps; ++i) {
    const double fx = west + (east - west) * i / steps, fy = south + (north - south) * i / steps;
    for (const auto& [x, y] : {std::pair{fx, north}, std::pair{fx, south}, std::pair{west, fy},
                               std::pair{east, fy}}) {
      const PJ_COORD c = proj_trans(op.get(), PJ_FWD, proj_coord(x, y, 0, 0));
      if (!std::isfinite(c.xy.x) || !std::isfinite(c.xy.y))
        no_transformation(from, to, ": it fails at " + std::to_string(x) + ", " + std::to_string(y));
      lo_x = std::min(lo_x, c.xy.x);
      hi_x = std::max(hi_x, c.xy.x);
      lo_y = std::min(lo_y, c.xy.y);
      hi_y = std::max(hi_y, c.xy.y);
    }
  }
  // The lattice pixels, centred on mesh points of the target datum, that the extent meets.
  const long long kx = lattice.cols_per_degree(), ky = lattice.rows_per_degree();
  const bool cells = lattice.of_cells();
  const long long c0 = first_centre(lo_x, kx, cells), c1 = last_centre(hi_x, kx, cells);
  const long long r0 = last_centre(hi_y, ky, cells), r1 = first_centre(lo_y, ky, cells);
  r.cols = static_cast<int>(c1 - c0 + 1);
  r.rows = static_cast<int>(r0 - r1 + 1);
  r.t = lattice.transform(r0, c0);
  return r;
}

Dataset regridded(const Dataset& src, const Regrid& r, Resampling how, const fs::path& path,
                  const fs::path& work_file) {
  Dataset out = target(src, r, path, work_file);
  const bool nearest = how == Resampling::nearest;
  warp(src, out, r, nearest ? GRA_NearestNeighbour : GRA_Bilinear, path);
  const std::string how_text =
      nearest ? "nearest neighbour" : "bilinear, NoData where the cell under a pixel has none";
  const std::string said = "from " + std::string(datum_name(r.from)) + " (" + epsg(r.from) +
                           ") onto " + r.description() + ", " + how_text;
  GDALSetMetadataItem(out.get(), "REGRIDDED", said.c_str(), nullptr);
  return out;
}

}  // namespace morlan::gis
