// What an area costs: morlan-gis area on a generated disc of N x N sheets (22 x 22 by default,
// 4400 x 4400 points, two by two console windows), in the same run as its baselines:
//   - morlan-gis run on one window of 11 x 11 sheets (2200 x 2200 points): cells per second;
//   - morlan-gis area on that quarter of the disc: peak memory against the whole area (the
//     tiles, not the area, should set it);
//   - SAGA's Topographic Openness alone (saga_cmd ta_lighting 5) on a grid of the whole area's
//     size, when saga_cmd is installed.
// The runs alternate; wall and CPU seconds (the children's user and system time) and peak
// resident memory are shown for each, the quickest of --runs N.
//
//   bench_area [--folder DIR] [--sheets N] [--distance METRES] [--runs N] [--tile CELLS]
#include <unistd.h>

#include <gdal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "disc.hpp"
#include "process_stat.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using morlan::bench::Cost;
using morlan::bench::have;
using morlan::bench::measure;

namespace {

// The disc's elevations as a GeoTIFF in metres on 50 m cells, for SAGA.
void write_dem(const fs::path& path, const morlan::disc::DiscSpec& d) {
  const int n = morlan::disc::kSheetPoints;
  const int rows = d.sheets_ns * n, cols = d.sheets_ew * n;
  const std::vector<int> v = morlan::disc::all_values(d);
  std::vector<float> m(v.size());
  for (int r = 0; r < rows; ++r)  // global row 0 is the south: the top row of the image last
    for (int c = 0; c < cols; ++c) {
      const int t = v[static_cast<std::size_t>(r) * cols + c];
      m[static_cast<std::size_t>(rows - 1 - r) * cols + c] = t == morlan::disc::kNoData ? -999.0f : t / 10.0f;
    }
  GDALAllRegister();
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), cols, rows, 1,
                               GDT_Float32, nullptr);
  double gt[6] = {0, 50, 0, rows * 50.0, 0, -50};
  GDALSetGeoTransform(ds, gt);
  GDALRasterBandH b = GDALGetRasterBand(ds, 1);
  GDALSetRasterNoDataValue(b, -999);
  if (GDALRasterIO(b, GF_Write, 0, 0, cols, rows, m.data(), cols, rows, GDT_Float32, 0, 0) != CE_None)
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
  GDALClose(ds);
}

void show(const char* what, const Cost& c, double cells) {
  std::printf("%-44s wall %7.2f s  CPU %7.2f s  peak %7.0f MB  %6.2f Mcells/s%s\n", what, c.wall,
              c.cpu, c.peak_mb, cells / c.wall / 1e6, c.ok ? "" : "  (FAILED)");
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = fs::temp_directory_path() / "morlan-bench-area";
  int sheets = 22, runs = 1;
  std::string distance = "1000", tile = "1024";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--folder" && more) {
      folder = argv[++i];
    } else if (a == "--sheets" && more) {
      sheets = std::max(2, std::atoi(argv[++i]));
    } else if (a == "--distance" && more) {
      distance = argv[++i];
    } else if (a == "--runs" && more) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--tile" && more) {
      tile = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: bench_area [--folder DIR] [--sheets N] [--distance METRES] [--runs N] "
                   "[--tile CELLS]\n");
      return 2;
    }
  }
  morlan::disc::DiscSpec d;
  d.south_west = "533935";
  d.sheets_ns = d.sheets_ew = sheets;
  d.terrain = morlan::disc::Terrain::mountains;
  d.seed = 3;
  const fs::path disc = folder / "disc";
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::printf("making a disc of %d x %d sheets in %s\n", sheets, sheets, disc.c_str());
  morlan::disc::write_disc(disc, d);
  const morlan::disc::Window whole = morlan::disc::covering_window(d);
  // The quarter: the south-west half of the sheets each way, a console window at 22 sheets.
  morlan::disc::DiscSpec q = d;
  q.sheets_ns = q.sheets_ew = sheets / 2;
  const morlan::disc::Window quarter = morlan::disc::covering_window(q);
  const double n = sheets * 200.0, cells = n * n, quarter_cells = cells / 4;

  const bool saga = have("saga_cmd");
  const fs::path dem = folder / "dem.tif";
  if (saga) write_dem(dem, d);

  Cost area, part, run, sag;
  for (int r = 0; r < runs; ++r) {
    auto out = [&](const char* what) {
      const fs::path o = folder / (std::string(what) + std::to_string(r));
      fs::remove_all(o);
      return o.string();
    };
    area.keep_quickest(measure({MORLAN_GIS_EXE, "area", "--disc", disc.string(), "--distance",
                                distance, "--name", "a", "--tile", tile, "--output", out("area")}));
    if (saga) {
      const fs::path o = out("saga");
      fs::create_directories(o);
      sag.keep_quickest(measure({"saga_cmd", "-f=q", "ta_lighting", "5", "-DEM", dem.string(),
                                 "-POS", (o / "pos.sdat").string(), "-NEG",
                                 (o / "neg.sdat").string(), "-RADIUS", distance, "-METHOD", "1",
                                 "-NDIRS", "8"}));
    }
    part.keep_quickest(measure({MORLAN_GIS_EXE, "area", "--disc", disc.string(), "--north",
                                quarter.ymax, "--south", quarter.ymin, "--east", quarter.xmax,
                                "--west", quarter.xmin, "--distance", distance, "--name", "q",
                                "--tile", tile, "--output", out("quarter")}));
    if (sheets <= 22 && (distance == "500" || distance == "1000" || distance == "250"))
      run.keep_quickest(measure({MORLAN_GIS_EXE, "run", "--disc", disc.string(), "--north",
                                 quarter.ymax, "--south", quarter.ymin, "--east", quarter.xmax,
                                 "--west", quarter.xmin, "--distance", distance, "--name", "r",
                                 "--no-bmp", "--output", out("run")}));
  }
  (void)whole;
  std::printf("%g x %g points at %s m, tiles of %s, %u processors, quickest of %d\n", n, n,
              distance.c_str(), tile.c_str(), static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)),
              runs);
  show("morlan-gis area, the whole disc", area, cells);
  show("morlan-gis area, a quarter of it", part, quarter_cells);
  if (run.wall < 1e300) show("morlan-gis run, the same quarter (one window)", run, quarter_cells);
  if (saga) show("SAGA ta_lighting 5 alone, the whole grid", sag, cells);
  std::printf("\narea against run, cells per second:        %.2f x\n",
              run.wall < 1e300 ? (cells / area.wall) / (quarter_cells / run.wall) : 0.0);
  std::printf("peak memory, whole area against a quarter: %.2f x\n", area.peak_mb / part.peak_mb);
  if (saga)
    std::printf("whole area run against SAGA alone:         %.3f x wall, %.3f x CPU\n",
                area.wall / sag.wall, area.cpu / sag.cpu);
  else
    std::printf("SAGA: saga_cmd not installed, skipped\n");
  return area.ok && part.ok ? 0 : 1;
}
