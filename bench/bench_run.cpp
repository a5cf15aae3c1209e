// The whole run at full size: Morlan end to end on an 11 x 11-sheet disc (2200 x 2200
// points), against baselines measured in the same run:
//   - the whole executable as an operator runs it: a process of its own on 1, 2 and all
//     processors (its affinity set as taskset sets it), its answers from a file, timed as
//     /usr/bin/time times it (wall clock from start to exit, user and system CPU seconds of
//     the finished process); in turn with SAGA's Topographic Openness alone on the same
//     processors, and with another Morlan executable given by --baseline;
//   - the same run watched through its console, phase by phase;
//   - the reference loop: one arctangent per sample, single thread, over the same grid;
//   - the openness pass at each vector level the processor has, each against the level
//     below it, as a share of the whole run;
//   - the floor of writing and reading the same work-file bytes with plain buffered I/O.
// The library's figures (the pass, the computation alone) leave out what the executable
// does around them; the process figures are what the operator waits for.
//
//   bench_run [--folder DIR] [--sheets N] [--distances 1000,500] [--runs N] [--cpus 1,2,0]
//             [--baseline EXE] [--no-saga] [--no-reference]
// Each process runs N times (default 3) on each processor set (0: all), in turn with the
// others, and the medians are shown with the spread of the wall clock: on a shared machine
// the neighbours' load moves single runs. Ratios are the medians of the ratios of runs made
// next to each other.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "disc.hpp"
#include "extraction/dialogue.hpp"
#include "extraction/extract.hpp"
#include "extraction/grid.hpp"
#include "openness/kernels.hpp"
#include "openness/openness.hpp"
#include "process_stat.hpp"
#include "run/run_observer.hpp"
#include "runtime/channels.hpp"
#include "runtime/parallel.hpp"
#include "support/internals.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using morlan::bench::process_cpu;

namespace {

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Peak resident memory so far, in MB.
double process_peak_mb(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

struct Phase {
  std::string name;
  std::string marker;  // console text that shows the phase is over (UTF-8)
  double wall = 0, cpu = 0, peak_mb = 0;
};

struct RunFigures {
  std::vector<Phase> phases;
  std::map<std::string, std::uintmax_t> file_max;  // largest size seen per work file
  double total_wall = 0, total_cpu = 0, peak_mb = 0;
  bool ok = false;
};

// Runs morlan in dir with the answers on a pipe, watching its console for the phase lines.
RunFigures run_morlan(const fs::path& exe, const fs::path& dir, const std::string& answers,
                      const std::string& out_name) {
  RunFigures fig;
  fig.phases = {{"extraction", "データ範囲チェック"},
                {"range check and grid", "開度計算処理中"},
                {"openness and extremes", "地上開度度数分布計算中"},
                {"binning (two kinds)", "## 開度合成中"},
                {"composite", out_name + "_chijou.BMP を作成中"},
                {"three images", "『重要事項』"},
                {"closing report", "処理終了"}};
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return fig;
  const auto start = Clock::now();
  const int pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    if (chdir(dir.c_str()) != 0) _exit(127);
    setenv("LC_ALL", "C.UTF-8", 1);
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  // Everything but the final key goes in at once; the last answer waits for the prompt.
  const std::string first = answers;
  if (write(in[1], first.data(), first.size()) != static_cast<ssize_t>(first.size())) return fig;

  std::string console;
  std::size_t next = 0;
  double last_wall = 0, last_cpu = 0;
  bool open = true;
  while (open) {
    pollfd p{out[0], POLLIN, 0};
    poll(&p, 1, 20);
    if (p.revents & (POLLIN | POLLHUP)) {
      char buf[4096];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0)
        open = false;
      else
        console.append(buf, static_cast<std::size_t>(n));
    }
    for (const auto& e : fs::directory_iterator(dir)) {
      std::error_code ec;
      const auto size = e.file_size(ec);
      if (!ec) {
        auto& m = fig.file_max[e.path().filename().string()];
        if (size > m) m = size;
      }
    }
    while (next < fig.phases.size() && console.find(fig.phases[next].marker) != std::string::npos) {
      Phase& ph = fig.phases[next];
      const double wall = seconds_since(start), cpu = process_cpu(pid);
      ph.wall = wall - last_wall;
      ph.cpu = cpu - last_cpu;
      ph.peak_mb = process_peak_mb(pid);
      last_wall = wall;
      last_cpu = cpu;
      ++next;
      if (next == fig.phases.size()) {
        fig.peak_mb = process_peak_mb(pid);
        if (write(in[1], "\n", 1) != 1) break;
        close(in[1]);
      }
    }
  }
  close(out[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  fig.total_wall = seconds_since(start);
  fig.total_cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                  (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  fig.peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  fig.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && next == fig.phases.size();
  if (!fig.ok) std::fprintf(stderr, "morlan did not finish:\n%s\n", console.c_str());
  return fig;
}

// The disc: hills from the generator, with a bay of sea in the south-east that keeps the
// extent of the points at the full 2200 x 2200.
morlan::disc::DiscSpec full_disc(int sheets) {
  morlan::disc::DiscSpec hills;
  hills.south_west = "533935";
  hills.sheets_ns = hills.sheets_ew = sheets;
  hills.seed = 11;
  morlan::disc::DiscSpec layout = hills;
  const int n = sheets * morlan::disc::kSheetPoints;
  layout.values = [hills, n](int gr, int gc) {
    const double dx = gc - 0.8 * n, dy = gr - 0.2 * n;
    if (dx * dx + dy * dy < (0.15 * n) * (0.15 * n)) return morlan::disc::kNoData;
    return morlan::disc::value_at(hills, gr, gc);
  };
  return layout;
}

// The same grid as Morlan builds from the disc.
void load_grid(const morlan::disc::DiscSpec& layout, int n, morlan::ElevationGrid& grid) {
  for (int r = 0; r <= n; ++r)
    for (int c = 0; c <= n; ++c) grid.at(r, c) = -999.0f;
  const std::vector<int> values = morlan::disc::all_values(layout);
  for (int gr = 0; gr < n; ++gr)
    for (int gc = 0; gc < n; ++gc) {
      const int v = values[static_cast<std::size_t>(gr) * n + gc];
      if (v != morlan::disc::kNoData) grid.at(gr + 1, gc + 1) = static_cast<float>(v / 10.0L);
    }
}

// The loop a peer would write for the same values: one arctangent per sample, single thread,
// in double precision (Morlan takes the angle in extended precision, so the checksums may
// differ in their last digits), with the rule's bounds: rows first_row..grid_rows, columns
// first_col..grid_cols, samples without data skipped.
double reference_loop(const morlan::ElevationGrid& grid, const morlan::GridGeometry& g,
                      const morlan::Direction dirs[8], double& checksum) {
  const auto start = Clock::now();
  double sum = 0;
  for (int row = 1; row <= g.grid_rows; ++row)
    for (int col = 1; col <= g.grid_cols; ++col) {
      const float h0 = grid.at(row, col);
      if (h0 == -999.0f) continue;
      double smax = 0, smin = 0;
      int nmax = 0;
      for (int d = 0; d < 8; ++d) {
        double mx = -999, mn = 999;
        for (int k = 1; k <= dirs[d].count; ++k) {
          const int r = row + k * dirs[d].dr, c = col + k * dirs[d].dc;
          if (r < g.first_row || r > g.grid_rows || c < g.first_col || c > g.grid_cols) continue;
          const float h = grid.row(r)[c];
          if (h == -999.0f) continue;
          const double a = std::atan((static_cast<double>(h) - h0) / (k * dirs[d].step));
          if (a > mx) mx = a;
          if (a < mn) mn = a;
        }
        if (mx != -999) smax += mx, smin += mn, ++nmax;
      }
      if (nmax > 0) sum += smax / nmax + smin / nmax;
    }
  checksum = sum;
  return seconds_since(start);
}

// Morlan's own openness computation over the grid, without its files: each worker takes
// rows in turn and hands their cells to the library as the pass does.
double library_openness(const morlan::ElevationGrid& grid, const morlan::GridGeometry& g,
                        const morlan::Direction dirs[8], unsigned workers) {
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  std::vector<double> sums(workers);
  for (unsigned w = 0; w < workers; ++w)
    threads.emplace_back([&, w] {
      double s = 0;
      std::vector<std::int16_t> cells;
      std::vector<morlan::AnglePair> means;
      for (int row = 1 + static_cast<int>(w); row <= g.grid_rows;
           row += static_cast<int>(workers)) {
        cells.clear();
        for (int col = 1; col <= g.grid_cols; ++col) {
          if (grid.row(row)[col] == -999.0f) continue;
          cells.push_back(static_cast<std::int16_t>(row));
          cells.push_back(static_cast<std::int16_t>(col));
        }
        means.resize(cells.size() / 2);
        morlan::fast_openness(grid, g, dirs, cells, means);
        for (const auto& m : means) s += m.max + m.min;
      }
      sums[w] = s;
    });
  for (auto& t : threads) t.join();
  const double t = seconds_since(start);
  double total = 0;
  for (double s : sums) total += s;
  std::printf("  (library checksum %.6g)\n", total);
  return t;
}

struct Seconds {
  double wall = -1, cpu = -1;
};

double own_cpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The openness pass itself with its files, as the run makes it: "point.tmp" of every cell
// that has data, row by row, to the openness file, in dir; the quickest of three, with its CPU
// seconds. It runs in a child process of its own, on the given number of processors (0: all)
// with as many workers, with at most the given vector level.
Seconds openness_pass(const fs::path& dir, const morlan::ElevationGrid& grid,
                      const morlan::GridGeometry& g, int distance, unsigned cpus,
                      morlan::Vectors level) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  int out[2];
  if (pipe(out) != 0) return {};
  std::fflush(stdout);
  const int pid = fork();
  if (pid == 0) {
    close(out[0]);
    if (cpus > 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (unsigned c = 0; c < cpus; ++c) CPU_SET(c, &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(1);
    }
    morlan::set_worker_count(cpus);
    morlan::limit_vectors(level);
    if (chdir(dir.c_str()) != 0) _exit(1);
    // Its console lines go nowhere.
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    Seconds best{1e9, 0};
    try {
      morlan::TextOutput points(1, "point.tmp");
      for (int row = 1; row <= g.grid_rows; ++row)
        for (int col = 1; col <= g.grid_cols; ++col) {
          if (grid.row(row)[col] == -999.0f) continue;
          points.print_int(static_cast<std::int16_t>(row), morlan::Sep::none);
          points.print(",", morlan::Sep::none);
          points.print_int(static_cast<std::int16_t>(col));
        }
      points.close();
      for (int r = 0; r < 3; ++r) {
        fs::remove("pass.mid");
        const auto start = Clock::now();
        const double cpu = own_cpu();
        morlan::RunObserver quiet;
        morlan::OPENNESS_PASS(grid, g, distance, "pass", quiet);
        const double wall = seconds_since(start);
        if (wall < best.wall) best = {wall, own_cpu() - cpu};
      }
    } catch (...) {
      _exit(1);
    }
    if (write(out[1], &best, sizeof best) != sizeof best) _exit(1);
    _exit(0);
  }
  close(out[1]);
  Seconds best;
  if (read(out[0], &best, sizeof best) != sizeof best) best = {};
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  fs::remove_all(dir);
  return best;
}

// Writing and reading the given byte counts with plain buffered stdio.
double io_floor(const fs::path& dir, std::uintmax_t written, std::uintmax_t read_bytes) {
  const fs::path file = dir / "io-floor.tmp";
  std::vector<char> block(1 << 20, 'x');
  const auto start = Clock::now();
  FILE* f = std::fopen(file.c_str(), "wb");
  for (std::uintmax_t left = written; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uintmax_t>(left, block.size()));
    std::fwrite(block.data(), 1, n, f);
    left -= n;
  }
  std::fclose(f);
  std::uintmax_t got = 0;
  while (got < read_bytes) {
    f = std::fopen(file.c_str(), "rb");
    std::size_t n;
    while (got < read_bytes && (n = std::fread(block.data(), 1, block.size(), f)) > 0) got += n;
    std::fclose(f);
  }
  const double t = seconds_since(start);
  fs::remove(file);
  return t;
}

// The time to merely read every sheet file of the disc, with plain read() calls.
double read_sheets(const fs::path& disc_dir, std::uintmax_t& bytes) {
  std::vector<char> buf(1 << 20);
  bytes = 0;
  const auto start = Clock::now();
  for (const auto& e : fs::recursive_directory_iterator(disc_dir / "data")) {
    if (!e.is_regular_file()) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY);
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) bytes += static_cast<std::uintmax_t>(n);
    ::close(fd);
  }
  return seconds_since(start);
}

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The first `cpus` processors of this process's affinity mask (all of them for 0).
cpu_set_t first_cpus(unsigned cpus) {
  cpu_set_t mine, set;
  CPU_ZERO(&mine);
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0 || cpus == 0) return mine;
  for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < static_cast<int>(cpus); ++c)
    if (CPU_ISSET(c, &mine)) CPU_SET(c, &set), ++taken;
  return set;
}

unsigned count_of(unsigned cpus) {
  const cpu_set_t set = first_cpus(cpus);
  return static_cast<unsigned>(CPU_COUNT(&set));
}

// A finished process as /usr/bin/time reports it; a negative wall when it failed.
struct ProcessTimes {
  double wall = -1, user = 0, sys = 0;
};

// Runs argv in dir on the given processors, its standard input from the file input, its
// output thrown away; the clock runs from just before the start to just after the process
// is reaped, and the CPU seconds are the kernel's account of the finished process.
ProcessTimes run_process(const std::vector<std::string>& argv, const fs::path& dir,
                         const fs::path& input, unsigned cpus) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const cpu_set_t set = first_cpus(cpus);
  std::fflush(stdout);
  const auto start = Clock::now();
  const int pid = fork();
  if (pid == 0) {
    const int in = ::open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
    const int null = ::open("/dev/null", O_WRONLY);
    if (in < 0 || null < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(127);
    setenv("LC_ALL", "C.UTF-8", 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return {};
  ProcessTimes t;
  t.wall = seconds_since(start);
  t.user = static_cast<double>(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec / 1e6;
  t.sys = static_cast<double>(ru.ru_stime.tv_sec) + ru.ru_stime.tv_usec / 1e6;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s: exit status %d\n", argv[0].c_str(), status);
    t.wall = -1;
  }
  return t;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The runs of one process on one processor set.
struct Series {
  std::vector<double> wall, user, sys, cpu;
  bool failed = false;
  void add(const ProcessTimes& t) {
    failed = failed || t.wall < 0;
    wall.push_back(t.wall);
    user.push_back(t.user);
    sys.push_back(t.sys);
    cpu.push_back(t.user + t.sys);
  }
  void print(const std::string& name) const {
    const auto [lo, hi] = std::minmax_element(wall.begin(), wall.end());
    std::printf("  %-26s wall %7.3f s (%.3f to %.3f)  user %7.3f  sys %6.3f  CPU %7.3f s\n",
                name.c_str(), median(wall), *lo, *hi, median(user), median(sys), median(cpu));
  }
};

// The median of the ratios a[i] / b[i] of runs made next to each other.
double paired_ratio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
  return median(r);
}

// The grid as SAGA reads it: a GeoTIFF of 50 m cells; false when it cannot be made.
bool saga_input(const fs::path& dir, const morlan::ElevationGrid& grid, int n, fs::path& tif) {
  const fs::path asc = dir / "saga-dem.asc";
  tif = dir / "saga-dem.tif";
  {
    std::ofstream f(asc);
    f << "ncols " << n << "\nnrows " << n << "\nxllcorner 0\nyllcorner 0\ncellsize 50\n"
      << "NODATA_value -999\n";
    std::string line;
    char buf[32];
    for (int r = n; r >= 1; --r) {
      line.clear();
      for (int c = 1; c <= n; ++c) {
        std::snprintf(buf, sizeof buf, "%.1f ", grid.at(r, c));
        line += buf;
      }
      f << line << '\n';
    }
  }
  const std::string to_tif =
      "gdal_translate -q -of GTiff '" + asc.string() + "' '" + tif.string() + "' >/dev/null 2>&1";
  return std::system(to_tif.c_str()) == 0;
}

// SAGA's Topographic Openness alone (line tracing, 8 directions, the given radius).
std::vector<std::string> saga_command(const fs::path& dir, const fs::path& tif, int radius) {
  return {"saga_cmd",    "-f=q",
          "ta_lighting", "5",
          "-DEM",        tif.string(),
          "-POS",        (dir / "saga-pos.sdat").string(),
          "-NEG",        (dir / "saga-neg.sdat").string(),
          "-RADIUS",     std::to_string(radius),
          "-METHOD",     "1",
          "-NDIRS",      "8"};
}

// What the operator waits for: Morlan's whole run as a process on each processor set, in
// turn with the other executable and SAGA on the same processors.
// Returns Morlan's median wall seconds on each set.
std::vector<double> whole_process_runs(const fs::path& folder, const std::string& answers,
                                       int distance, const std::vector<unsigned>& cpu_sets,
                                       int runs, const std::string& baseline,
                                       const fs::path& saga_tif) {
  std::vector<double> medians;
  const fs::path input = folder / "answers.txt";
  std::ofstream(input) << answers;
  const fs::path dir = folder / ("process-" + std::to_string(distance));
  std::printf("== the whole executable as a process at %d m (medians of %d runs, in turn) ==\n",
              distance, runs);
  for (unsigned cpus : cpu_sets) {
    Series morlan, other, saga;
    for (int r = 0; r < runs; ++r) {
      fs::remove_all(dir);
      fs::create_directories(dir);
      morlan.add(run_process({MORLAN_EXE}, dir, input, cpus));
      if (!baseline.empty()) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        other.add(run_process({baseline}, dir, input, cpus));
      }
      if (!saga_tif.empty())
        saga.add(run_process(saga_command(dir, saga_tif, distance), dir, {}, cpus));
    }
    fs::remove_all(dir);
    std::printf(" %u processor(s):\n", count_of(cpus));
    morlan.print("morlan");
    if (!baseline.empty()) {
      other.print("baseline");
      std::printf("  morlan / baseline: wall %.3f, CPU %.3f\n",
                  paired_ratio(morlan.wall, other.wall), paired_ratio(morlan.cpu, other.cpu));
    }
    if (!saga_tif.empty() && !saga.failed) {
      saga.print("SAGA openness alone");
      std::printf("  morlan whole run / SAGA openness: wall %.3f, CPU %.3f\n",
                  paired_ratio(morlan.wall, saga.wall), paired_ratio(morlan.cpu, saga.cpu));
    } else if (!saga_tif.empty()) {
      std::printf("  SAGA: saga_cmd failed\n");
    }
    medians.push_back(morlan.failed ? -1 : median(morlan.wall));
  }
  std::printf("\n");
  return medians;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = fs::temp_directory_path() / "morlan-bench";
  int sheets = 11;
  std::vector<int> distances = {1000, 500};
  bool saga = true, reference = true;
  int runs = 3;
  std::vector<unsigned> cpu_sets = {1, 2, 0};
  std::string baseline;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--folder" && i + 1 < argc)
      folder = argv[++i];
    else if (a == "--sheets" && i + 1 < argc)
      sheets = std::atoi(argv[++i]);
    else if (a == "--distances" && i + 1 < argc) {
      distances.clear();
      std::stringstream s(argv[++i]);
      std::string d;
      while (std::getline(s, d, ',')) distances.push_back(std::stoi(d));
    } else if (a == "--no-saga")
      saga = false;
    else if (a == "--no-reference")
      reference = false;
    else if (a == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--baseline" && i + 1 < argc)
      baseline = fs::absolute(argv[++i]).string();
    else if (a == "--cpus" && i + 1 < argc) {
      cpu_sets.clear();
      std::stringstream s(argv[++i]);
      std::string c;
      while (std::getline(s, c, ',')) cpu_sets.push_back(static_cast<unsigned>(std::stoul(c)));
    } else {
      std::fprintf(stderr,
                   "usage: bench_run [--folder DIR] [--sheets N] [--distances 1000,500] "
                   "[--runs N] [--cpus 1,2,0] [--baseline EXE] [--no-saga] [--no-reference]\n");
      return 2;
    }
  }
  const int n = sheets * morlan::disc::kSheetPoints;
  const morlan::disc::DiscSpec layout = full_disc(sheets);
  const fs::path disc_dir = folder / ("disc-" + std::to_string(sheets));
  if (!fs::exists(disc_dir / "zumei.csv")) {
    const auto t = Clock::now();
    morlan::disc::write_disc(disc_dir, layout);
    std::printf("disc: %d x %d sheets written in %.2f s\n", sheets, sheets, seconds_since(t));
  }
  const morlan::disc::Window w = morlan::disc::covering_window(layout);
  std::printf(
      "grid %d x %d, %u processors for this process (%u in the machine), vector level %s\n\n", n, n,
      count_of(0), std::thread::hardware_concurrency(),
      morlan::vectors_name(morlan::processor_vectors()));

  morlan::ElevationGrid grid(morlan::grid_limit, morlan::grid_limit);
  load_grid(layout, n, grid);
  fs::path saga_tif;
  if (saga && !(have("saga_cmd") && have("gdal_translate"))) {
    std::printf("SAGA: saga_cmd or gdal_translate not installed, skipped\n\n");
  } else if (saga && !saga_input(folder, grid, n, saga_tif)) {
    std::printf("SAGA: its input could not be made, skipped\n\n");
    saga_tif.clear();
  }

  for (int distance : distances) {
    const int choice = distance == 500 ? 1 : distance == 1000 ? 2 : 3;
    const fs::path run_dir = folder / ("run-" + std::to_string(distance));
    fs::remove_all(run_dir);
    fs::create_directories(run_dir);
    const std::string answers =
        disc_dir.string() + "\n" + w.lines() + std::to_string(choice) + "\nbench\n";
    const std::vector<double> process_wall =
        whole_process_runs(folder, answers + "\n", distance, cpu_sets, runs, baseline, saga_tif);
    // The whole run on a set of processors as the operator waits for it; on all of them the
    // watched run stands in where no process run was made; negative when there is neither.
    auto whole_run_on = [&](unsigned cpus, double all) {
      for (std::size_t i = 0; i < cpu_sets.size(); ++i)
        if (count_of(cpu_sets[i]) == count_of(cpus) && process_wall[i] > 0) return process_wall[i];
      return count_of(cpus) == count_of(0) ? all : -1.0;
    };

    const RunFigures fig = run_morlan(MORLAN_EXE, run_dir, answers, "bench");
    if (!fig.ok) return 1;

    auto size_of = [&](const std::string& f) {
      auto it = fig.file_max.find(f);
      return it == fig.file_max.end() ? std::uintmax_t{0} : it->second;
    };
    const std::uintmax_t pt = size_of("point.txt"), tmp = size_of("point.tmp"),
                         mid = size_of("bench.mid"), b1 = size_of("bench_chijou.txt"),
                         b2 = size_of("bench_chika.txt"), b3 = size_of("bench.txt"),
                         l1 = size_of("bench_chijou.mid"), l2 = size_of("bench_chika.mid");
    // The composite's level file shares the openness file's name; the larger size is the
    // openness file's, so take the level file as the size of the other two.
    const std::uintmax_t l3 = (l1 + l2) / 2;
    const std::uintmax_t written = pt + tmp + mid + b1 + b2 + b3 + l1 + l2 + l3;
    const std::uintmax_t read_bytes =
        2 * pt + 4 * tmp + 4 * mid + 2 * (b1 + b2 + b3) + l1 + l2 + l3;

    std::printf("== Morlan, whole run at %d m, watched through its console ==\n", distance);
    std::printf("%-24s %9s %9s %10s\n", "phase", "wall s", "CPU s", "peak MB");
    for (const auto& ph : fig.phases)
      std::printf("%-24s %9.3f %9.3f %10.1f\n", ph.name.c_str(), ph.wall, ph.cpu, ph.peak_mb);
    std::printf("%-24s %9.3f %9.3f %10.1f\n", "total", fig.total_wall, fig.total_cpu, fig.peak_mb);
    std::printf(
        "work files: %.1f MB written, %.1f MB for the passes to read (point.txt %.1f, point.tmp "
        "%.1f, .mid %.1f, bins %.1f MB; a file found as its writer closed it is taken from what "
        "was kept, not read)\n",
        written / 1e6, read_bytes / 1e6, pt / 1e6, tmp / 1e6, mid / 1e6, (b1 + b2 + b3) / 1e6);

    std::uintmax_t sheet_bytes = 0;
    const double sheets_s = read_sheets(disc_dir, sheet_bytes);
    std::printf(
        "extraction: %.1f MB of point.txt in %.3f s (%.0f MB/s); merely reading the %.1f MB "
        "of sheet files takes %.3f s\n",
        pt / 1e6, fig.phases[0].wall, pt / 1e6 / fig.phases[0].wall, sheet_bytes / 1e6, sheets_s);
    const double floor_s = io_floor(folder, written, read_bytes);
    std::printf("I/O floor (plain buffered stdio, same bytes): %.3f s; whole run / floor = %.2f\n",
                floor_s, fig.total_wall / floor_s);

    // The grid geometry Morlan derives from the points: the south-west sheet's southern row
    // to the north-east sheet's northern row.
    morlan::GridGeometry g;
    const auto sw = morlan::SHEET_BOUNDS(layout.south_west);
    const auto ne =
        morlan::SHEET_BOUNDS(morlan::disc::neighbour(layout.south_west, sheets - 1, sheets - 1));
    g.data_ymin = sw.north - 199 * morlan::lat_step;
    g.data_ymax = ne.north;
    morlan::cell_sizes(g);
    g.grid_rows = g.grid_cols = static_cast<std::int16_t>(n);
    morlan::Direction dirs[8];
    morlan::openness_directions(g, morlan::openness_reaches(g, distance), dirs);

    const unsigned hw = count_of(0);
    const morlan::Vectors best_level = morlan::processor_vectors();
    const Seconds pass_all_s = openness_pass(folder / "pass", grid, g, distance, 0, best_level);
    const Seconds pass_two_s = openness_pass(folder / "pass", grid, g, distance, 2, best_level);
    const double pass_all = pass_all_s.wall, pass_two = pass_two_s.wall;
    if (pass_all < 0 || pass_two < 0) std::printf("openness pass: the child process failed\n");
    std::printf(
        "openness pass (point.tmp to the openness file, library, quickest of 3, vector level "
        "%s): %.3f s (CPU %.3f s) on %u processors, %.3f s (CPU %.3f s) on 2\n",
        morlan::vectors_name(best_level), pass_all, pass_all_s.cpu, hw, pass_two, pass_two_s.cpu);
    // What each level is worth: the pass at that level against the level below it, on one
    // processor and on all, as a share of the whole run there without it.
    for (unsigned cpus : {1u, 0u}) {
      Seconds above = openness_pass(folder / "pass", grid, g, distance, cpus, best_level);
      for (int l = static_cast<int>(best_level); l > 0; --l) {
        const auto level = static_cast<morlan::Vectors>(l),
                   below = static_cast<morlan::Vectors>(l - 1);
        const Seconds lower = openness_pass(folder / "pass", grid, g, distance, cpus, below);
        const double saved = lower.wall - above.wall;
        const double whole = whole_run_on(cpus, fig.total_wall);
        std::printf(
            "  on %u processor(s): %s %.3f s (CPU %.3f s), %s %.3f s (CPU %.3f s); %s saves "
            "%.3f s wall, %.3f s CPU",
            count_of(cpus), morlan::vectors_name(level), above.wall, above.cpu,
            morlan::vectors_name(below), lower.wall, lower.cpu, morlan::vectors_name(level), saved,
            lower.cpu - above.cpu);
        if (whole > 0)
          std::printf(": %.1f %% of a whole run without it (%.3f s)", 100 * saved / (whole + saved),
                      whole + saved);
        std::printf("\n");
        above = lower;
      }
    }
    const double lib_all = library_openness(grid, g, dirs, hw);
    const double lib_two = library_openness(grid, g, dirs, 2);
    std::printf("openness computation alone (no files): %.3f s on %u workers, %.3f s on 2\n",
                lib_all, hw, lib_two);
    if (reference) {
      double checksum = 0;
      const double t = reference_loop(grid, g, dirs, checksum);
      std::printf(
          "baseline, reference single-thread loop (one atan per sample): %.3f s "
          "(checksum %.6g)\n",
          t, checksum);
      std::printf(
          "  openness pass with its files: %.1fx faster on %u processors, %.1fx on 2; "
          "computation alone: %.1fx, %.1fx on 2; whole openness-and-extremes phase "
          "of the run: %.1fx\n",
          t / pass_all, hw, t / pass_two, t / lib_all, t / lib_two, t / fig.phases[2].wall);
    }
    std::printf("\n");
  }
  return 0;
}
