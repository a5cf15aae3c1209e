#include "gis/morlan_gis.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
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
#include "extraction/grid.hpp"
#include "gis/area.hpp"
#include "gis/gdal_io.hpp"
#include "gis/geo.hpp"
#include "gis/messages.hpp"
#include "gis/openness_raster.hpp"
#include "gis/options.hpp"
#include "gis/output_folder.hpp"
#include "gis/results.hpp"
#include "maps/bmp.hpp"
#include "maps/read_back.hpp"
#include "maps/world_file.hpp"
#include "run/file_names.hpp"
#include "run/run_sequence.hpp"
#include "runtime/channels.hpp"
#include "runtime/error_catalogue.hpp"
#include "runtime/codepage.hpp"
#include "runtime/console.hpp"
#include "runtime/frame.hpp"
#include "runtime/parallel.hpp"

namespace morlan::gis {
namespace {

namespace fs = std::filesystem;

void progress(const std::string& line) { say(line); }

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The last line of a run: the files written, the cell's size on the ground, and how much to
// stretch the BMPs (when there are any) for ground proportions.
std::string closing_line(const Options& o, const StretchAdvice& a) {
  std::string files;
  for (const std::string& f : result_files(o)) files += (files.empty() ? "" : ", ") + f;
  std::string line = "Done: wrote " + files + " in " +
                     (o.output.empty() ? std::string("the current folder") : o.output) +
                     ". A cell is " + fixed(a.cell_width_m, 2) + " m wide and " +
                     fixed(a.cell_height_m, 2) + " m high";
  if (!o.no_bmp)
    line += std::string(": stretch the ") + (a.widen ? "width" : "height") + " of the BMPs to " +
            fixed(static_cast<double>(a.ratio * 100), 1) + " % for ground proportions";
  return line + ".";
}

// morlan-gis's side of a run: one English line a phase on standard error, the openness values
// kept for their GeoTIFF, and each map's GeoTIFF from its pixels as soon as they are made.
class GisRun : public RunObserver {
 public:
  explicit GisRun(const Options& o) : o_(o), bases_(file_names::map_bases(o.name)) {}

  void progress(Progress step, std::string_view) override {
    switch (step) {
      case Progress::range_check: {
        // A window that meets no point leaves point.txt with its closing byte alone.
        struct stat st {};
        if (::stat(file_names::point_list, &st) == 0 && st.st_size <= 1)
          throw GisError(o_.disc, "the window (" + window_text() + ") holds no point of the disc");
        morlan::gis::progress("Checking the extent of the points");
        break;
      }
      case Progress::grid_load:
        morlan::gis::progress("Loading the grid");
        break;
      case Progress::bins_above:
        morlan::gis::progress("Binning above-ground and below-ground openness");
        break;
      case Progress::composite:
        morlan::gis::progress("Compositing the two");
        break;
      case Progress::map:
        if (maps_begun_++ == 0)
          morlan::gis::progress(o_.no_bmp ? "Making the maps"
                                          : "Writing the maps and their world files");
        break;
      default:
        break;
    }
  }


  OpennessValues openness_values(const GridGeometry& g) override {
    place_ = {grid_transform(g), o_.datum, std::nullopt};
    g_ = g;
    if (o_.crs) {
      place_.regrid = plan_regrid(place_.t, g.grid_cols, g.grid_rows, o_.datum, *o_.crs);
      morlan::gis::progress("The GeoTIFFs go onto " + place_.regrid->description() +
                            "; the BMPs stay on " + datum_name(o_.datum));
    }
    morlan::gis::progress("Computing openness at " +
                          std::to_string(static_cast<int>(o_.run.openness_distance)) + " m on " +
                          std::to_string(g.grid_rows) + " rows by " +
                          std::to_string(g.grid_cols) + " columns");
    if (!o_.values) return {};
    values_.emplace(g, value_kind());
    return values_->hook();
  }

  void openness_done(const GridGeometry&) override {
    // The values' GeoTIFFs are written while the later phases run.
    if (values_) {
      const std::array<std::string, 2> paths = file_names::values_files(o_.name);
      morlan::gis::progress("Writing " + paths[0] + " and " + paths[1] + " (" +
                            (o_.angles ? "mean elevation angles, radians" : "openness, degrees") +
                            ") beside the next phases");
      values_file_.start([this, paths] {
        const ValueKind k = value_kind();
        Metadata m = value_metadata(k, o_.run.openness_distance, o_.datum, window_in_words(o_.run));
        for (auto& item : grid_metadata(g_, o_.run.openness_distance)) m.push_back(std::move(item));
        const int cols = values_->cols(), rows = values_->rows();
        write_values_geotiff(paths[0], {values_->above(), cols, rows, above_label(k), m}, place_);
        write_values_geotiff(paths[1], {values_->below(), cols, rows, below_label(k), m}, place_);
        values_.reset();
      });
    }
    morlan::gis::progress("Finding the extremes of openness");
  }

  bool writes_images() const override { return !o_.no_bmp; }
  bool wants_map_pixels() const override { return true; }

  // Each map's GeoTIFF on a thread of its own while the next map is made.
  void map_made(std::string_view, GreyImage&& pixels) override {
    const std::size_t i = made_++;
    images_[i] = std::move(pixels);
    if (i == 0)
      morlan::gis::progress(std::string("Writing the GeoTIFFs") + (o_.no_bmp ? "" : " and sidecars") +
                            " (" + datum_name(tiff_datum()) + ", EPSG:" +
                            std::to_string(epsg_code(tiff_datum())) + ")");
    geotiffs_[i].start([this, i] {
      write_map_geotiff(file_names::geotiff_file(bases_[i]), images_[i], place_);
    });
  }

  void closing_report(const StretchAdvice& a) override { advice_ = a; }

  // After the phases: the sidecars (they need the images on disk), then every GeoTIFF whole.
  void finish() {
    if (!o_.no_bmp) {
      for (const std::string& base : bases_)
        write_sidecar(file_names::image_file(base), place_.t, o_.datum);
    }
    wait();
  }
  // Every writer ends; the first failure among them is raised.
  void wait() {
    std::exception_ptr first;
    for (Background* b : {&geotiffs_[0], &geotiffs_[1], &geotiffs_[2], &values_file_}) {
      try {
        b->finish();
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (first) std::rethrow_exception(first);
  }

  // The image and world file of the maps not yet made: one of them may be cut short.
  std::vector<std::string> unfinished_maps() const {
    std::vector<std::string> names;
    if (o_.no_bmp) return names;  // no image of this run: those names are someone else's
    for (std::size_t i = made_; i < bases_.size(); ++i) {
      names.push_back(file_names::image_file(bases_[i]));
      names.push_back(file_names::world_file(bases_[i]));
    }
    return names;
  }
  const StretchAdvice& advice() const { return advice_; }

 private:
  std::string window_text() const {
    const auto g = [](const std::string& option, double v) {
      return option + " " + fixed(v, 7);
    };
    return g("--north", o_.run.ymax) + ", " + g("--south", o_.run.ymin) + ", " +
           g("--east", o_.run.xmax) + ", " + g("--west", o_.run.xmin);
  }

  Datum tiff_datum() const { return o_.crs ? *o_.crs : o_.datum; }
  ValueKind value_kind() const { return gis::value_kind(o_.angles); }

  const Options& o_;
  const std::array<std::string, 3> bases_;
  Placement place_;
  GridGeometry g_;
  std::optional<OpennessRaster> values_;
  Background values_file_;
  std::array<GreyImage, 3> images_;
  Background geotiffs_[3];
  std::size_t made_ = 0;
  int maps_begun_ = 0;
  StretchAdvice advice_;
};

// The run of the console session with the parameters from the command line, the GeoTIFFs and
// sidecars beside it.
RunOutcome run_all(const Options& o, GisRun& gis_run) {
  frame::set_statement(stmt::start);
  progress("Extracting the points of the window from " + o.disc);
  RunOutcome outcome = RunOutcome::done;
  try {
    outcome = run_phases(o.run, gis_run);
    close_all();
    if (outcome != RunOutcome::done) return outcome;
    frame::check();
    gis_run.finish();
  } catch (...) {
    // The writers stop, and end before what they write from goes away.
    stop_writing();
    try {
      gis_run.wait();
    } catch (...) {
    }
    throw;
  }
  frame::check();
  progress(closing_line(o, gis_run.advice()));
  return outcome;
}

// Every name a command may write, and what GDAL would show beside it.
std::vector<std::string> names_in_the_way(const Options& o) {
  return with_statistics_sidecars(result_files(o));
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
  std::optional<NameLock> lock;
  bool begun = false;
  GisRun gis_run(o);
  // A run that does not finish takes its work files with it (they would stop the next run),
  // and the map it was making.
  const auto abandon = [&] {
    close_all_channels();
    if (!begun) return;
    remove_files(work_files(o));
    remove_files(gis_run.unfinished_maps());
  };
  try {
    try {
      // Known before the long work: every name is this run's alone, and new.
      lock.emplace(o.name);
      check_new_files(names_in_the_way(o), work_files(o));
      begun = true;
      if (run_all(o, gis_run) == RunOutcome::grid_too_large) {
        abandon();
        fail_line("", "the points of the window need more than " + std::to_string(grid_limit) +
                          " rows or columns; choose a smaller window");
        return 1;
      }
      return 0;
    } catch (const std::bad_alloc&) {
      throw RunError(7);
    }
  } catch (const RunError& e) {
    abandon();
    fail_line(e);
  } catch (const BreakRequested&) {
    abandon();
    say(std::string(program) + ": interrupted");
    return 130;
  } catch (const RunEnd& end) {
    abandon();
    fail_line("", end.exit_code == 143 ? "stopped" : "the run ended");
    return end.exit_code == 0 ? 1 : end.exit_code;
  } catch (const GisError& e) {
    abandon();
    if (writer_interrupted() || frame::break_pending()) {
      say(std::string(program) + ": interrupted");
      return 130;
    }
    fail_line(e.file(), e.what());
  } catch (const std::exception& e) {
    abandon();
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
    // Everything is checked before anything is written: a damaged set gets no sidecar at all,
    // and every name written is new.
    const NameLock lock(o.name);
    check_new_files(names_in_the_way(o), {});
    for (const std::string& base : file_names::map_bases(o.name)) {
      const std::string image = file_names::image_file(base), world = file_names::world_file(base);
      Map m{base, bmp::read_image(image), {}};
      m.t = map_transform(read_world_file(world), m.img.rows, m.img.cols, world);
      if (!maps.empty() && (m.img.rows != maps[0].img.rows || m.img.cols != maps[0].img.cols))
        throw GisError(image, "its size differs from that of " +
                                  file_names::image_file(maps[0].base));
      if (!maps.empty() && m.t != maps[0].t)
        throw GisError(world, "it places the map elsewhere than " +
                                  file_names::world_file(maps[0].base));
      maps.push_back(std::move(m));
    }
    for (const Map& m : maps) {
      const std::string image = file_names::image_file(m.base);
      write_sidecar(image, m.t, o.datum);
      progress("Wrote " + file_names::sidecar_file(image));
      if (o.geotiff) {
        write_map_geotiff(file_names::geotiff_file(m.base), m.img, {m.t, o.datum, std::nullopt});
        progress("Wrote " + file_names::geotiff_file(m.base));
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
  if (!args.empty() && args[0] == "area") return area_main(args);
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
