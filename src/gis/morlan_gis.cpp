#include "gis/morlan_gis.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <exception>
#include <vector>

#include "extraction/dialogue.hpp"
#include "extraction/extract.hpp"
#include "extraction/grid.hpp"
#include "gis/gdal_io.hpp"
#include "gis/geo.hpp"
#include "gis/options.hpp"
#include "gis/values.hpp"
#include "maps/maps.hpp"
#include "openness/mid_file.hpp"
#include "openness/openness.hpp"
#include "runtime/channels.hpp"
#include "runtime/codepage.hpp"
#include "runtime/console.hpp"
#include "runtime/frame.hpp"
#include "runtime/parallel.hpp"

namespace morlan::gis {
namespace {

namespace fs = std::filesystem;

constexpr const char* program = "morlan-gis";
constexpr const char* version = "1.0.0";

void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(2, text.data(), text.size());
}

void fail_line(const std::string& file, const std::string& why) {
  say(std::string(program) + ": " + (file.empty() ? "" : file + ": ") + why);
}

// The run-time errors the phases raise, in plain words.
const char* error_text(int n) {
  switch (n) {
    case 5: return "invalid argument or floating-point operation";
    case 6: return "overflow";
    case 7: return "out of memory";
    case 9: return "subscript out of range";
    case 11: return "division by zero";
    case 13: return "type mismatch";
    case 15: return "string, line or field too long";
    case 27: return "file operation failed";
    case 28: return "operation not supported";
    case 52: return "file already open";
    case 54: return "read past the end of the file";
    case 55: return "bad file name";
    case 57: return "channel not open";
    case 58: return "input data in the wrong format";
    case 59: return "drive locked";
    case 60: return "device error";
    case 62: return "input past the end of the file";
    case 63: return "file not found";
    case 64: return "file already exists";
    case 66: return "too many open files";
    case 67: return "disk full";
    case 71: return "disk not in the right format";
    case 72: return "drive not ready";
    case 73: return "write-protected";
    case 75: return "access denied";
    default: return "run-time error";
  }
}

// The three maps of a run, in the order MAKE_BMP makes them.
std::vector<std::string> map_bases(const std::string& name) {
  return {name + "_chijou", name + "_chika", name};
}

std::string with(const std::string& base, const char* ext) { return base + ext; }

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

void check_new(const std::string& path) {
  if (exists(path)) throw GisError(path, "the file exists already");
}

void progress(const std::string& line) { say(line); }

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The phases of the console session, from the extraction to the three maps, with the
// parameters from the command line; the GeoTIFFs and sidecars after them.
void run_phases(const Options& o) {
  const RunParameters& p = o.run;
  const std::string name = o.name;  // the edge's spelling of out_name, for our own files
  frame::set_statement(stmt::start);
  auto grid = std::make_unique<ElevationGrid>(grid_limit, grid_limit);

  progress("Extracting the points of the window from " + o.disc);
  EXTRACT_WINDOW_POINTS(p);
  frame::check();
  progress("Checking the extent of the points");
  const GridGeometry g = DATA_RANGE_CHECK();
  frame::check();
  progress("Loading the grid: " + std::to_string(g.grid_rows) + " rows by " +
           std::to_string(g.grid_cols) + " columns");
  LOAD_GRID(g, *grid);
  frame::check();
  progress("Computing openness at " + std::to_string(static_cast<int>(p.openness_distance)) + " m");
  std::optional<ValuesRaster> values;
  if (o.values) values.emplace(g);
  OPENNESS_PASS(*grid, g, p.openness_distance, p.out_name,
                values ? values->hook() : OpennessValues{});
  grid.reset();
  frame::check();
  const GeoTransform t = grid_transform(g);
  // The values' GeoTIFF is written while the later phases run.
  Background values_file;  // beside the phases
  if (values) {
    const std::string path = name + "_openness.tif";
    progress("Writing " + path + " beside the next phases");
    values_file.start([&values, path, &t, &o] {
      write_values_geotiff(path, *values, t, o.datum);
      values.reset();
    });
  }
  {
    KnownMid known;
    progress("Finding the extremes of openness");
    const Extremes e = MID_EXTREMES(p.out_name, &known);
    frame::check();
    progress("Binning above-ground and below-ground openness");
    FREQUENCY_BINS(p.out_name, e, &known);
    frame::check();
    progress("Compositing the two");
    COMPOSITE_BINS(p.out_name, e, &known);
  }
  frame::check();
  progress("Writing the maps and their world files");
  MAKE_MAPS_AND_REPORT(p.out_name, p.map_tag, g);
  close_all();
  frame::check();

  progress(std::string("Writing the GeoTIFFs") + (o.no_bmp ? "" : " and sidecars") + " (" +
           datum_name(o.datum) + ", EPSG:" + std::to_string(epsg_code(o.datum)) + ")");
  // The three maps at once, each on a thread of its own.
  const std::vector<std::string> bases = map_bases(name);
  std::vector<GreyImage> images;
  for (const std::string& base : bases) images.push_back(read_map_bmp(with(base, ".bmp")));
  {
    Background maps[3];
    for (std::size_t i = 0; i < 3; ++i) {
      maps[i].start([&images, &bases, i, &t, &o] {
        write_map_geotiff(with(bases[i], ".tif"), images[i], t, o.datum);
      });
    }
    // The sidecars meanwhile: they need only the BMPs, which GDAL opens read-only.
    if (!o.no_bmp) {
      for (const std::string& base : bases) write_sidecar(with(base, ".bmp"), t, o.datum);
    }
    for (Background& m : maps) m.finish();
  }
  values_file.finish();
  frame::check();
  if (o.no_bmp) {
    for (const std::string& base : bases) {
      fs::remove(with(base, ".bmp"));
      fs::remove(with(base, ".tfw"));
    }
  }

  const bool wider = g.cell_width_m > g.cell_height_m;
  const double ratio = wider ? g.cell_width_m / g.cell_height_m : g.cell_height_m / g.cell_width_m;
  progress("Done. A cell is " + fixed(g.cell_width_m, 2) + " m wide and " +
           fixed(g.cell_height_m, 2) + " m high: stretch the " + (wider ? "width" : "height") +
           " of the BMPs to " + fixed(ratio * 100, 1) + " % for ground proportions.");
}

int run_command(const Options& o) {
  start_gdal();
  if (!o.output.empty()) {
    std::error_code ec;
    fs::create_directories(o.output, ec);
    if (ec || ::chdir(o.output.c_str()) != 0) {
      fail_line(o.output, "cannot work in this folder");
      return 1;
    }
  }
  console::start();
  console::set_quiet(true);
  try {
    try {
      // Known before the long work: every result is a new file.
      for (const std::string& base : map_bases(o.name)) check_new(with(base, ".tif"));
      if (o.values) check_new(o.name + "_openness.tif");
      run_phases(o);
      return 0;
    } catch (const std::bad_alloc&) {
      throw RunError(7);
    }
  } catch (const RunError& e) {
    close_all_channels();
    fail_line(codepage::to_edge(e.file()),
              "run-time error " + std::to_string(e.number()) + " (" + error_text(e.number()) + ")");
  } catch (const BreakRequested&) {
    close_all_channels();
    say(std::string(program) + ": interrupted");
    return 130;
  } catch (const RunEnd& end) {
    close_all_channels();
    if (frame::statement() == stmt::size_prompt) {
      fail_line("", "the points of the window need more than " + std::to_string(grid_limit) +
                        " rows or columns; choose a smaller window");
    } else {
      fail_line("", "the run ended");
    }
    return end.exit_code == 0 ? 1 : end.exit_code;
  } catch (const GisError& e) {
    close_all_channels();
    if (frame::break_pending()) {
      say(std::string(program) + ": interrupted");
      return 130;
    }
    fail_line(e.file(), e.what());
  } catch (const std::exception& e) {
    close_all_channels();
    fail_line("", e.what());
  }
  return 1;
}

int georef_command(const Options& o) {
  start_gdal();
  struct Map {
    std::string base;
    GreyImage img;
    GeoTransform t;
  };
  std::vector<Map> maps;
  try {
    // Everything is checked before anything is written: a damaged set gets no sidecar at all.
    for (const std::string& base : map_bases(o.name)) {
      Map m{base, read_map_bmp(with(base, ".bmp")), {}};
      const WorldFile w = read_world_file(with(base, ".tfw"));
      m.t = map_transform(w, m.img.rows, m.img.cols, with(base, ".tfw"));
      if (!maps.empty() && (m.img.rows != maps[0].img.rows || m.img.cols != maps[0].img.cols))
        throw GisError(with(base, ".bmp"),
                       "its size differs from that of " + with(maps[0].base, ".bmp"));
      if (!maps.empty() && m.t != maps[0].t)
        throw GisError(with(base, ".tfw"),
                       "it places the map elsewhere than " + with(maps[0].base, ".tfw"));
      if (o.geotiff) check_new(with(base, ".tif"));
      maps.push_back(std::move(m));
    }
    for (const Map& m : maps) {
      write_sidecar(with(m.base, ".bmp"), m.t, o.datum);
      progress("Wrote " + with(m.base, ".bmp.aux.xml"));
      if (o.geotiff) {
        write_map_geotiff(with(m.base, ".tif"), m.img, m.t, o.datum);
        progress("Wrote " + with(m.base, ".tif"));
      }
    }
    return 0;
  } catch (const GisError& e) {
    fail_line(e.file(), e.what());
  } catch (const std::exception& e) {
    fail_line("", e.what());
  }
  return 1;
}

}  // namespace

int morlan_gis_main(int argc, char** argv) {
  codepage::init_from_locale();
  std::vector<std::string> args(argv + 1, argv + argc);
  Options o;
  try {
    o = parse_options(args);
  } catch (const UsageError& e) {
    say(std::string(program) + ": " + e.message);
    return 2;
  }
  switch (o.command) {
    case Command::help:
      (void)!::write(1, usage_text, std::char_traits<char>::length(usage_text));
      return 0;
    case Command::version: {
      start_gdal();
      const std::string text =
          std::string(program) + " " + version + " (GDAL " + gdal_version() + ")\n";
      (void)!::write(1, text.data(), text.size());
      return 0;
    }
    case Command::run: {
      const int code = run_command(o);
      console::finish();
      return code;
    }
    case Command::georef:
      return georef_command(o);
  }
  return 2;
}

}  // namespace morlan::gis
