// What the GIS results cost: morlan-gis run on an 11 x 11-sheet disc (2200 x 2200 points),
// step by step from its progress lines, with and without --values. In the same run, the
// GeoTIFF step (three maps and their sidecars) and --values (the openness pass with the hook
// against without, and the whole difference of the two runs, its GeoTIFF being written beside
// the later phases) are set against the whole run.
//
//   bench_gis --folder DIR [--sheets N] [--distance 1000] [--runs N]
// With --runs N each kind runs N times and the quickest is shown.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gdal.h>

#include "disc.hpp"
#include "process_stat.hpp"
#include "gis/gdal_io.hpp"
#include "gis/geo.hpp"
#include "gis/openness_raster.hpp"
#include "maps/bmp.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using morlan::bench::process_cpu;

namespace {


// One progress line of morlan-gis and the time and CPU when it showed.
struct Mark {
  std::string line;
  double wall = 0, cpu = 0;
};

struct Figures {
  std::vector<Mark> marks;
  double wall = 0, cpu = 0;
  bool ok = false;
  // Wall and CPU from the line that starts with `from` to the next line (or the end).
  std::pair<double, double> step(const std::string& from) const {
    for (std::size_t i = 0; i < marks.size(); ++i) {
      if (marks[i].line.rfind(from, 0) != 0) continue;
      const double w = i + 1 < marks.size() ? marks[i + 1].wall : wall;
      const double c = i + 1 < marks.size() ? marks[i + 1].cpu : cpu;
      return {w - marks[i].wall, c - marks[i].cpu};
    }
    return {0, 0};
  }
};

Figures run_gis(const std::vector<std::string>& args) {
  Figures fig;
  int err[2];
  if (pipe(err) != 0) return fig;
  const auto start = Clock::now();
  const int pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    close(err[0]);
    close(err[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(err[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) {
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = process_cpu(pid);
    text.append(buf, static_cast<std::size_t>(n));
    for (std::size_t lf; (lf = text.find('\n')) != std::string::npos; text.erase(0, lf + 1))
      fig.marks.push_back({text.substr(0, lf), wall, cpu});
  }
  close(err[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  fig.wall = std::chrono::duration<double>(Clock::now() - start).count();
  fig.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  fig.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!fig.ok) {
    for (const Mark& m : fig.marks) std::fprintf(stderr, "%s\n", m.line.c_str());
    std::fprintf(stderr, "morlan-gis did not finish\n");
  }
  return fig;
}

double cpu_now() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Wall and CPU seconds of work done here, in this process.
template <class F>
std::pair<double, double> measure(F work) {
  const auto t = Clock::now();
  const double c = cpu_now();
  work();
  return {std::chrono::duration<double>(Clock::now() - t).count(), cpu_now() - c};
}

void show(const char* what, std::pair<double, double> s, const Figures& whole) {
  std::printf("  %-44s %7.3f s wall %5.1f %%   %7.3f s CPU %5.1f %%\n", what, s.first,
              100 * s.first / whole.wall, s.second, 100 * s.second / whole.cpu);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder;
  int sheets = 11, distance = 1000, runs = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--folder" && i + 1 < argc)
      folder = argv[++i];
    else if (a == "--sheets" && i + 1 < argc)
      sheets = std::atoi(argv[++i]);
    else if (a == "--distance" && i + 1 < argc)
      distance = std::atoi(argv[++i]);
    else if (a == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else
      folder.clear(), i = argc;
  }
  if (folder.empty()) {
    std::fprintf(stderr, "usage: bench_gis --folder DIR [--sheets N] [--distance 1000] [--runs N]\n");
    return 2;
  }
  folder = fs::absolute(folder);
  morlan::disc::DiscSpec layout;
  layout.south_west = "533935";
  layout.sheets_ns = layout.sheets_ew = sheets;
  layout.seed = 11;
  const fs::path disc_dir = folder / ("gis-disc-" + std::to_string(sheets));
  if (!fs::exists(disc_dir / "zumei.csv")) morlan::disc::write_disc(disc_dir, layout);
  const morlan::disc::Window w = morlan::disc::covering_window(layout);
  std::printf("grid %d x %d, openness distance %d m, %u hardware threads\n",
              sheets * morlan::disc::kSheetPoints, sheets * morlan::disc::kSheetPoints, distance,
              std::thread::hardware_concurrency());

  auto best = [&](bool values) {
    Figures quickest;
    for (int r = 0; r < runs; ++r) {
      const fs::path out = folder / (values ? "gis-run-values" : "gis-run");
      fs::remove_all(out);
      std::vector<std::string> args = {MORLAN_GIS_EXE, "run", "--disc", disc_dir.string(),
                                       "--north", w.ymax, "--south", w.ymin, "--east", w.xmax,
                                       "--west", w.xmin, "--distance", std::to_string(distance),
                                       "--name", "bench", "--output", out.string()};
      if (values) args.push_back("--values");
      Figures f = run_gis(args);
      if (!f.ok) std::exit(1);
      if (r == 0 || f.wall < quickest.wall) quickest = std::move(f);
    }
    return quickest;
  };
  const Figures plain = best(false), values = best(true);

  std::printf("\nmorlan-gis run (quickest of %d): %.3f s wall, %.3f s CPU\n", runs, plain.wall,
              plain.cpu);
  for (const Mark& m : plain.marks) {
    const auto s = plain.step(m.line.substr(0, 20));
    std::printf("  %-60.60s %7.3f s %7.3f s CPU\n", m.line.c_str(), s.first, s.second);
  }
  std::printf("\nextra for GIS, against the whole run:\n");
  show("GeoTIFFs and sidecars of the three maps", plain.step("Writing the GeoTIFFs"), plain);
  std::printf("morlan-gis run --values (quickest of %d): %.3f s wall, %.3f s CPU\n", runs,
              values.wall, values.cpu);
  // The values' GeoTIFF is written beside the later phases: its cost shows in the totals.
  const auto with_hook = values.step("Computing openness"), without = plain.step("Computing openness");
  show("the values hook (openness pass, difference)",
       {with_hook.first - without.first, with_hook.second - without.second}, plain);
  show("all of --values (difference of the runs)", {values.wall - plain.wall, values.cpu - plain.cpu},
       plain);

  // The same work once more in this process, on the files of the runs, where the phases around
  // it do not blur it: the hook's copying of every point, the values' GeoTIFF, the three maps.
  using namespace morlan::gis;
  start_gdal();
  const fs::path values_dir = folder / "gis-run-values", maps_dir = folder / "gis-run";
  // The two values' GeoTIFFs, one band each.
  morlan::GridGeometry g;
  GeoTransform t{};
  std::vector<float> layers[2];
  const char* value_files[2] = {"bench_chijou_openness.tif", "bench_chika_openness.tif"};
  for (int i = 0; i < 2; ++i) {
    GDALDatasetH ds = GDALOpen((values_dir / value_files[i]).c_str(), GA_ReadOnly);
    if (!ds) return 1;
    g.grid_rows = static_cast<std::int16_t>(GDALGetRasterYSize(ds));
    g.grid_cols = static_cast<std::int16_t>(GDALGetRasterXSize(ds));
    GDALGetGeoTransform(ds, t.data());
    layers[i].resize(static_cast<std::size_t>(g.grid_rows) * g.grid_cols);
    if (GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 0, g.grid_cols, g.grid_rows,
                     layers[i].data(), g.grid_cols, g.grid_rows, GDT_Float32, 0, 0) != CE_None)
      return 1;
    GDALClose(ds);
  }
  const std::vector<float>& above = layers[0];
  const std::vector<float>& below = layers[1];
  std::vector<std::int16_t> cells;
  std::vector<morlan::AnglePair> means;
  for (int y = 0; y < g.grid_rows; ++y) {
    for (int x = 0; x < g.grid_cols; ++x) {
      const std::size_t at = static_cast<std::size_t>(y) * g.grid_cols + x;
      if (above[at] == OpennessRaster::no_data) continue;
      cells.push_back(static_cast<std::int16_t>(g.grid_rows - y));
      cells.push_back(static_cast<std::int16_t>(x + 1));
      means.push_back({above[at], below[at]});
    }
  }
  OpennessRaster raster(g, ValueKind::openness_degrees);
  std::printf("\nin this process, on the runs' files:\n");
  show("the values hook (every point into the raster)", measure([&] { raster.take(cells, means); }),
       values);
  const fs::path again = folder / "gis-again";
  fs::remove_all(again);
  fs::create_directories(again);
  const Placement place{t, Datum::tokyo, std::nullopt};
  const Metadata none;
  show("the values' two GeoTIFFs", measure([&] {
         write_values_geotiff(again / "a.tif", {raster.above(), g.grid_cols, g.grid_rows, {}, none}, place);
         write_values_geotiff(again / "b.tif", {raster.below(), g.grid_cols, g.grid_rows, {}, none}, place);
       }),
       values);
  std::vector<morlan::GreyImage> images;
  for (const char* base : {"bench_chijou", "bench_chika", "bench"})
    images.push_back(morlan::bmp::read_image(maps_dir / (std::string(base) + ".bmp")));
  show("the three map GeoTIFFs, one after another", measure([&] {
         const char* names[] = {"m0.tif", "m1.tif", "m2.tif"};
         for (std::size_t i = 0; i < images.size(); ++i)
           write_map_geotiff(again / names[i], images[i], place);
       }),
       plain);
  return 0;
}
