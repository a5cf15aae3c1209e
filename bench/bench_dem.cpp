// What today's elevation models cost, generated from the relief terrain in one place:
//   - reading: the 10 m sheets of N x N secondary meshes (2 x 2 by default), as files and as
//     zips, into the area's store (in this process): megabytes of XML per second per core,
//     and the share of the whole area run that reading takes;
//   - the whole area run at the distance (1000 m by default) on those 10 m sheets, on 5 m
//     sheets of M x M secondary meshes (1 x 1 by default) and on the 50 m disc (4N x 4N sheets
//     from the same place, about as many points as the 10 m area has cells): CPU per cell
//     against the reach in cells, so that the growth of the work with the reach shows;
//   - SAGA's Topographic Openness alone (saga_cmd ta_lighting 5, 8 directions) on a grid of
//     the 5 m area's size with square cells of 5 m and the same radius, when installed.
// Whole runs are processes (wall, CPU of the process, peak memory), alternated, the quickest
// of --runs N; the generation and the reading alone run in children of their own, so that
// this process stays small and its pages are not counted in the runs' peaks.
//
//   bench_dem [--folder DIR] [--ten N] [--five M] [--distance METRES] [--runs N] [--no-saga]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gdal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dem.hpp"
#include "dem/sheet_reader.hpp"
#include "disc.hpp"
#include "extraction/grid.hpp"
#include "gis/dem_store.hpp"
#include "openness/openness.hpp"
#include "process_stat.hpp"

namespace fs = std::filesystem;
using morlan::bench::Cost;
using morlan::bench::measure;

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec * 1e-6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec * 1e-6;
}

// The bytes of XML the files hold, inflated.
std::uintmax_t xml_bytes(const fs::path& dir) {
  std::uintmax_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".xml") n += e.file_size();
  return n;
}

// What f measures, in a child process of its own: the memory it takes is not counted in the
// peak of the runs after it (a child starts with its parent's resident pages).
Cost in_child(const std::function<Cost()>& f) {
  int fds[2];
  if (pipe(fds) != 0) return f();
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    const Cost c = f();
    (void)!::write(fds[1], &c, sizeof c);
    _exit(0);
  }
  ::close(fds[1]);
  Cost c;
  c.ok = ::read(fds[0], &c, sizeof c) == static_cast<ssize_t>(sizeof c);
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return c;
}

// Reading alone: the store of the paths.
Cost read_alone(const fs::path& source, const fs::path& work) {
  morlan::gis::DemChoice c;
  c.paths = {source.string()};
  fs::remove_all(work);
  fs::create_directories(work);
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = cpu_seconds();
  Cost cost;
  {
    const morlan::gis::DemStore store(c, work / "store", work / "inner", nullptr, [](const std::string&) {});
    cost.ok = !store.empty();
  }
  cost.cpu = cpu_seconds() - cpu0;
  cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return cost;
}

// The cells as a GeoTIFF of square cells of `cell` metres, for SAGA.
void write_grid(const fs::path& path, const morlan::dem::Cells& cells, double cell) {
  GDALAllRegister();
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), cells.cols, cells.rows, 1,
                               GDT_Float32, nullptr);
  double gt[6] = {0, cell, 0, cells.rows * cell, 0, -cell};
  GDALSetGeoTransform(ds, gt);
  GDALRasterBandH b = GDALGetRasterBand(ds, 1);
  GDALSetRasterNoDataValue(b, -999);
  std::vector<float> v = cells.v;
  for (float& x : v)
    if (std::isnan(x)) x = -999.0f;
  if (GDALRasterIO(b, GF_Write, 0, 0, cells.cols, cells.rows, v.data(), cells.cols, cells.rows,
                   GDT_Float32, 0, 0) != CE_None)
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
  GDALClose(ds);
}

// The longest reach in cells of a lattice of this many seconds a step at a latitude.
int reach_cells(double lat, long double seconds_lon, long double seconds_lat, double distance) {
  morlan::GridGeometry g;
  g.data_ymin = g.data_ymax = lat;
  morlan::cell_sizes(g, seconds_lon, seconds_lat);
  const morlan::Reaches r = morlan::openness_reaches(g, distance);
  return std::max({r.ns, r.ew, r.diag});
}

void show(const char* what, const Cost& c, double cells, int reach) {
  std::printf("%-40s wall %7.2f s  CPU %8.2f s  peak %6.0f MB  %7.1f ns CPU a cell  reach %4d%s\n", what,
              c.wall, c.cpu, c.peak_mb, c.cpu / cells * 1e9, reach, c.ok ? "" : "  (FAILED)");
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = fs::temp_directory_path() / "morlan-bench-dem";
  int ten_n = 2, five_n = 1, runs = 1;
  std::string distance = "1000";
  bool saga = morlan::bench::have("saga_cmd");
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--folder" && more) {
      folder = argv[++i];
    } else if (a == "--ten" && more) {
      ten_n = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--five" && more) {
      five_n = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--distance" && more) {
      distance = argv[++i];
    } else if (a == "--runs" && more) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--no-saga") {
      saga = false;
    } else {
      std::fprintf(stderr,
                   "usage: bench_dem [--folder DIR] [--ten N] [--five M] [--distance METRES] "
                   "[--runs N] [--no-saga]\n");
      return 2;
    }
  }
  morlan::dem::start_xml();
  fs::remove_all(folder);
  fs::create_directories(folder);

  // One place for all: the south-west secondary mesh 533935 (35.6 deg north).
  morlan::dem::DemSpec ten;
  ten.south_west = "533935";
  ten.meshes_ns = ten.meshes_ew = ten_n;
  ten.product = morlan::dem::Product::dem10b;
  ten.terrain = morlan::dem::Terrain::relief;
  ten.seed = 3;
  morlan::dem::DemSpec ten_zips = ten;
  ten_zips.packing = morlan::dem::Packing::zips;
  morlan::dem::DemSpec five = ten;
  five.meshes_ns = five.meshes_ew = five_n;
  five.product = morlan::dem::Product::dem5a;
  five.packing = morlan::dem::Packing::zips;
  morlan::disc::DiscSpec disc;
  disc.south_west = ten.south_west;
  // About as many points as the 10 m area has cells, so that the fixed costs weigh alike.
  disc.sheets_ns = disc.sheets_ew = 4 * ten_n;
  disc.terrain = morlan::disc::Terrain::relief;
  disc.seed = ten.seed;
  std::printf("making %d x %d secondary meshes of 10 m, %d x %d of 5 m and %d x %d disc sheets in %s\n",
              ten_n, ten_n, five_n, five_n, 4 * ten_n, 4 * ten_n, folder.c_str());
  const fs::path sgrid = folder / "five.tif";
  in_child([&] {
    morlan::dem::write_dem(folder / "ten-files", ten);
    morlan::dem::write_dem(folder / "ten-zips", ten_zips);
    morlan::dem::write_dem(folder / "five-zips", five);
    morlan::disc::write_disc(folder / "disc", disc);
    if (saga) write_grid(sgrid, morlan::dem::all_cells(five), 5.0);
    return Cost{};
  });
  const double xml_mb = static_cast<double>(xml_bytes(folder / "ten-files")) / 1e6;
  const double ten_cells = ten_n * 750.0 * ten_n * 1125.0, five_cells = five_n * 1500.0 * five_n * 2250.0;
  const double disc_cells = 4 * ten_n * 200.0 * 4 * ten_n * 200.0;
  const double dist = std::atof(distance.c_str());
  const double lat = 35.6 + ten_n * 5.0 / 120;  // mid latitude

  Cost read_files, read_zips, run_files, run_zips, run_five, run_disc, sag;
  for (int r = 0; r < runs; ++r) {
    auto out = [&](const char* what) {
      const fs::path o = folder / (std::string(what) + std::to_string(r));
      fs::remove_all(o);
      return o.string();
    };
    read_files.keep_quickest(in_child([&] { return read_alone(folder / "ten-files", folder / "read"); }));
    read_zips.keep_quickest(in_child([&] { return read_alone(folder / "ten-zips", folder / "read"); }));
    auto area = [&](const std::vector<std::string>& source, const char* name) {
      std::vector<std::string> a = {MORLAN_GIS_EXE, "area"};
      a.insert(a.end(), source.begin(), source.end());
      for (const std::string& s : {std::string("--distance"), distance, std::string("--name"), std::string("a"),
                                   std::string("--output"), out(name)})
        a.push_back(s);
      return measure(a);
    };
    run_files.keep_quickest(area({"--dem", (folder / "ten-files").string()}, "ten-files-run"));
    run_zips.keep_quickest(area({"--dem", (folder / "ten-zips").string()}, "ten-zips-run"));
    run_five.keep_quickest(area({"--dem", (folder / "five-zips").string()}, "five-run"));
    run_disc.keep_quickest(area({"--disc", (folder / "disc").string()}, "disc-run"));
    if (saga) {
      const fs::path o = out("saga");
      fs::create_directories(o);
      sag.keep_quickest(measure({"saga_cmd", "-f=q", "ta_lighting", "5", "-DEM", sgrid.string(), "-POS",
                                 (o / "pos.sdat").string(), "-NEG", (o / "neg.sdat").string(), "-RADIUS",
                                 distance, "-METHOD", "1", "-NDIRS", "8"}));
    }
  }

  std::printf("\n%s m, %u processors, quickest of %d\n", distance.c_str(),
              static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)), runs);
  std::printf("reading %.1f MB of XML (%d x %d sheets of 10 m):\n", xml_mb, ten_n, ten_n);
  for (const auto& [what, c] : {std::pair{"files", read_files}, std::pair{"zips", read_zips}})
    std::printf("  %-6s wall %6.2f s  CPU %6.2f s  %6.1f MB/s  %6.1f MB/s per core%s\n", what, c.wall, c.cpu,
                xml_mb / c.wall, xml_mb / c.cpu, c.ok ? "" : "  (FAILED)");
  std::printf("\n");
  const int reach10 = reach_cells(lat, 0.4L, 0.4L, dist), reach5 = reach_cells(lat, 0.2L, 0.2L, dist);
  const int reach50 = reach_cells(lat, 2.25L, 1.5L, dist);
  show("area, 10 m sheets as files", run_files, ten_cells, reach10);
  show("area, 10 m sheets in zips", run_zips, ten_cells, reach10);
  show("area, 5 m sheets in zips", run_five, five_cells, reach5);
  show("area, the 50 m disc, as many cells", run_disc, disc_cells, reach50);
  if (saga) show("SAGA ta_lighting 5 alone, the 5 m grid", sag, five_cells, reach5);
  std::printf("\nreading in the whole run (10 m files): %.1f %% of the wall, %.1f %% of the CPU\n",
              100 * read_files.wall / run_files.wall, 100 * read_files.cpu / run_files.cpu);
  std::printf("reading in the whole run (10 m zips):  %.1f %% of the wall, %.1f %% of the CPU\n",
              100 * read_zips.wall / run_zips.wall, 100 * read_zips.cpu / run_zips.cpu);
  const double per10 = run_files.cpu / ten_cells, per5 = run_five.cpu / five_cells,
               per50 = run_disc.cpu / disc_cells;
  std::printf("CPU a cell against the disc's: 10 m %.1f x (reach %.1f x), 5 m %.1f x (reach %.1f x)\n",
              per10 / per50, static_cast<double>(reach10) / reach50, per5 / per50,
              static_cast<double>(reach5) / reach50);
  if (saga)
    std::printf("whole 5 m area run against SAGA alone: %.3f x wall, %.3f x CPU\n", run_five.wall / sag.wall,
                run_five.cpu / sag.cpu);
  else
    std::printf("SAGA: skipped (saga_cmd not installed or --no-saga)\n");
  return read_files.ok && read_zips.ok && run_files.ok && run_zips.ok && run_five.ok && run_disc.ok ? 0 : 1;
}
