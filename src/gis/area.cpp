/*
 * Makes one seamless openness map in two phases that meet only through files in a work folder. The
 * computing phase reads elevations into a block store, cuts the area into tiles and leaves one
 * file of angle codes a tile, then a statistics file that closes the share. The merging phase adds
 * up the statistics of the shares, derives one stretch for the whole area from them, turns the
 * codes into pixels and moves the finished rasters to their names. A run without --jobs does both
 * in turn as a single share. With --jobs they are separate processes, and the merge needs every
 * share finished and made with the same options.
 */
#include "gis/area.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cpl_conv.h>
#include <gdal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <optional>
#include <sstream>

#include "gis/area_raster.hpp"
#include "gis/area_stretch.hpp"
#include "gis/gdal_io.hpp"
#include "gis/messages.hpp"
#include "gis/output_folder.hpp"
#include "gis/results.hpp"
#include "gis/warp.hpp"
#include "run/file_names.hpp"
#include "gis/lattice.hpp"
#include "gis/options.hpp"
#include "gis/dem_store.hpp"
#include "gis/sheet_store.hpp"
#include "gis/openness_raster.hpp"
#include "openness/mid_file.hpp"
#include "runtime/channels.hpp"
#include "runtime/codepage.hpp"
#include "runtime/console.hpp"
#include "runtime/frame.hpp"
#include "runtime/parallel.hpp"

namespace morlan::gis {

// The ranges told here (20 to 10000 metres, 64 to 8192 cells, tails from 0 to under 50) are
// written again as checks in parse_area_options, so a change to one needs the same change to the
// other.
const char* const area_usage_text =
    "Usage: morlan-gis area (--disc DIR | --dem PATH...) [--north N --south S --east E --west W]\n"
    "                       --distance METRES --name NAME [--datum tokyo|jgd2000|jgd2011]\n"
    "                       [--no-fill] [--sea-level METRES]\n"
    "                       [--crs jgd2011|jgd2000] [--values [--angles]] [--tails PERCENT]\n"
    "                       [--geometry row|window]\n"
    "                       [--tile CELLS] [--output DIR] [--jobs N [--job I] | --jobs N --merge]\n"
    "\n"
    "Makes one seamless openness map of an area of any size (the window, or every sheet of\n"
    "the disc's catalogue, or every sheet given): NAME_chijou.tif, NAME_chika.tif and NAME.tif,\n"
    "Cloud-Optimized GeoTIFFs on the data's lattice, and with --values NAME_chijou_openness.tif and\n"
    "NAME_chika_openness.tif, the values as morlan-gis run writes them (openness in degrees;\n"
    "with --angles the mean elevation angles in radians).\n"
    "  --dem        today's 5 m and 10 m elevation models (FG-GML) as downloaded: XML files,\n"
    "               zips of them, zips of zips, or folders holding these; metadata passed over.\n"
    "               5 m and 10 m together give a 5 m result whose cells without 5 m data take\n"
    "               the 10 m value of the cell that holds them (--no-fill: they stay empty)\n"
    "  --sea-level  the height of the sea (海水面) in metres, e.g. 0; without it the sea has\n"
    "               no data\n"
    "  --datum      the disc's datum (default tokyo); with --dem it is read from the sheets,\n"
    "               and names the label of the results when sheets of both datums are given\n"
    "  --distance   20 to 10000 metres\n"
    "  --crs        the results re-gridded onto JGD2011 or JGD2000 as morlan-gis run does\n"
    "               (maps by the nearest pixel, values bilinearly); see morlan-gis --help\n"
    "  --geometry   row (default): the cell sizes of each point's own row; window: one cell\n"
    "               size at the area's mid latitude, as morlan-gis run takes it\n"
    "  --tails P    the stretch limits where P % of the points lie below and above (0 <= P < 50)\n"
    "  --tile       cells a side of a tile (64 to 8192, default 1024); the results do not\n"
    "               depend on it\n"
    "  --jobs N --job I   computes share I (0..N-1) of the tiles into the output folder; I\n"
    "               defaults to SLURM_ARRAY_TASK_ID or JOB_COMPLETION_INDEX\n"
    "  --jobs N --merge   puts the N shares together into the results\n";

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// compute_share fills a tile's codes with this before the points are set, and merge_shares knows
// an empty cell by it.
constexpr std::int16_t no_point_code = 32767;  // no angle code reaches it

// Caught in area_main, which prints the message and ends with exit code 2, before any folder is
// touched.
[[noreturn]] void bad(const std::string& message) { throw UsageError{message}; }

// Seventeen significant digits tell any two doubles apart, so equal texts in a share's signature
// mean equal values. The price is that 0.1 reads as 0.10000000000000001, in messages too.
std::string number_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Takes a text only if strtoll uses it up to its end and the value lies from lo to hi, both
// included: "12x" stops at the x and is refused. The empty text needs its own test, because there
// the end pointer already stands on the closing null.
long long whole_number(const std::string& option, const std::string& text, long long lo,
                       long long hi) {
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an older error would
  // otherwise refuse a good number.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi)
    bad(option + ": \"" + text + "\" is not a whole number from " + std::to_string(lo) + " to " +
        std::to_string(hi));
  return v;
}

}  // namespace

// Options are checked in the order they depend on each other: the source of elevations, the
// window, the datum, then the re-gridding that needs the datum, and the shares last. The first
// fault found throws UsageError. With --help the function returns early, with the remaining fields
// at their defaults.
AreaOptions parse_area_options(const std::vector<std::string>& args) {
  AreaOptions o;
  // --dem takes every word up to the next option, and may be given again.
  std::vector<std::string> rest;
  // Kept apart from o.dem being filled, so that a bare --dem without a path gets its own message
  // instead of counting as not given.
  bool dem_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The word at index 0 is handed on as it is and never read as --dem.
    if (i == 0 || (a != "--dem" && a.rfind("--dem=", 0) != 0)) {
      rest.push_back(a);
      continue;
    }
    dem_given = true;
    // "--dem=" is six characters, so a longer word carries its first path behind the equals sign.
    // "--dem=a.zip b.zip" gives a.zip here and b.zip in the loop below; a word that starts with
    // two dashes ends the list.
    if (a.size() > 6) o.dem.push_back(a.substr(6));
    while (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) o.dem.push_back(args[++i]);
  }
  std::vector<std::string> positional;
  const std::map<std::string, std::string> given = option_values(
      rest, {"--values", "--angles", "--merge", "--no-fill"},
      {"--disc", "--north", "--south", "--east", "--west", "--distance", "--name", "--datum",
       "--crs", "--tails", "--geometry", "--tile", "--output", "--jobs", "--job", "--sea-level"},
      positional, o.help);
  if (o.help) return o;
  auto has = [&](const char* k) { return given.count(k) > 0; };
  auto at = [&](const char* k) { return given.at(k); };
  if (!positional.empty()) bad("area: unexpected \"" + positional[0] + "\"");
  if (dem_given && has("--disc")) bad("--disc and --dem: one source of elevations only");
  if (dem_given && o.dem.empty()) bad("--dem: a file, zip or folder is needed");
  if (!dem_given && !has("--disc")) bad("--disc or --dem is needed (see --help)");
  for (const char* required : {"--distance", "--name"})
    if (!has(required)) bad(std::string(required) + " is needed (see --help)");
  if (!dem_given && (has("--no-fill") || has("--sea-level")))
    bad(std::string(has("--no-fill") ? "--no-fill" : "--sea-level") + ": only with --dem");
  o.fill = !has("--no-fill");
  if (has("--sea-level")) o.sea_level = option_number("--sea-level", at("--sea-level"));

  if (!dem_given) {
    o.disc = at("--disc");
    set_disc(o.window, o.disc);
  }
  // Each has() counts as 0 or 1, so the sum is the number of limits given; only none or all four
  // make a window.
  const int limits = has("--north") + has("--south") + has("--east") + has("--west");
  if (limits != 0 && limits != 4) bad("--north, --south, --east and --west go together");
  o.whole_disc = limits == 0;
  if (o.whole_disc) {
    // Infinite limits let every point pass a comparison with the window. check_window is called
    // only for limits that were typed in.
    constexpr double everywhere = std::numeric_limits<double>::infinity();
    o.window.ymax = o.window.xmax = everywhere;
    o.window.ymin = o.window.xmin = -everywhere;
  } else {
    o.window.ymax = option_number("--north", at("--north"));
    o.window.ymin = option_number("--south", at("--south"));
    o.window.xmax = option_number("--east", at("--east"));
    o.window.xmin = option_number("--west", at("--west"));
    check_window(o.window);
  }
  o.distance = option_number("--distance", at("--distance"));
  // Written as "not inside the range" so that a NaN, for which every comparison is false, is
  // refused as well.
  if (!(o.distance >= 20 && o.distance <= 10000))
    bad("--distance: " + at("--distance") + " is not from 20 to 10000 metres");
  o.window.openness_distance = o.distance;
  o.window.out_name = plain_name(at("--name"));
  o.name = at("--name");
  o.datum_given = has("--datum");
  if (o.datum_given) o.datum = option_datum(at("--datum"));
  if (!o.dem.empty()) {
    if (o.datum_given && o.datum == Datum::tokyo)
      bad("--datum: today's elevation models are on JGD2000 or JGD2011, not the Tokyo datum");
    // The sheets tell their datum; the re-gridding is settled once it is known.
    o.crs = option_crs(given, Datum::tokyo);
  } else {
    // With a disc the datum is already settled, by --datum or by its default, so the re-gridding
    // can be judged against the real one.
    o.crs = option_crs(given, o.datum);
  }
  o.values = has("--values");
  o.angles = option_angles(given);
  if (has("--tails")) {
    o.tails = option_number("--tails", at("--tails"));
    if (!(o.tails >= 0 && o.tails < 50)) bad("--tails: " + at("--tails") + " is not from 0 to under 50");
  }
  if (has("--geometry")) {
    const std::string& g = at("--geometry");
    if (g == "row") {
      o.geometry = Geometry::row;
    } else if (g == "window") {
      o.geometry = Geometry::window;
    } else {
      bad("--geometry: \"" + g + "\" is not offered (row or window)");
    }
  }
  if (has("--tile")) o.tile = static_cast<int>(whole_number("--tile", at("--tile"), 64, 8192));
  if (has("--output")) {
    o.output = at("--output");
    if (o.output.empty()) bad("--output: a folder is needed");
  }
  o.merge = has("--merge");
  if (has("--jobs")) {
    // Keeps --jobs 1 apart from a plain run: both compute all tiles as share 0, but the first
    // leaves its work folder for a later --merge, and the second merges at once and clears it.
    o.shared = true;
    o.jobs = static_cast<int>(whole_number("--jobs", at("--jobs"), 1, 100000));
  }
  if (o.merge && !o.shared) bad("--merge: --jobs N is needed, the number of shares");
  if (o.merge && has("--job")) bad("--merge: takes no --job");
  if (has("--job") && !o.shared) bad("--job: --jobs N is needed");
  if (o.shared && !o.merge) {
    std::string job;
    // Names the source of the share number, so that a bad value from the environment is reported
    // under the variable it came from. The order is --job, then SLURM_ARRAY_TASK_ID, then
    // JOB_COMPLETION_INDEX.
    const char* from = "--job";
    if (has("--job")) {
      job = at("--job");
    } else if (const char* slurm = std::getenv("SLURM_ARRAY_TASK_ID")) {
      job = slurm;
      from = "SLURM_ARRAY_TASK_ID";
    } else if (const char* k8s = std::getenv("JOB_COMPLETION_INDEX")) {
      job = k8s;
      from = "JOB_COMPLETION_INDEX";
    } else {
      bad("--jobs: --job I is needed (or SLURM_ARRAY_TASK_ID, JOB_COMPLETION_INDEX), or --merge");
    }
    // Shares count from 0, so with --jobs 8 the last one is 7; a scheduler array numbered 1 to 8
    // is refused at 8.
    o.job = static_cast<int>(whole_number(from, job, 0, o.jobs - 1));
  }
  return o;
}

namespace {

// ---- where everything goes ----

struct Layout {
  // The work folder carries the name of the area, so areas with different names can use one output
  // folder at the same time.
  fs::path output, work;
  // merge_shares pairs these by index with its pixel buffers and work rasters, so the order is
  // part of the contract.
  std::vector<fs::path> maps;  // above-ground, below-ground, composite
  std::vector<fs::path> values;  // above-ground, below-ground
  explicit Layout(const AreaOptions& o) : output(o.output), work(output / (o.name + ".area-work")) {
    for (const char* suffix : {"_chijou", "_chika", ""}) maps.push_back(output / (o.name + suffix + ".tif"));
    for (const std::string& f : file_names::values_files(o.name)) values.push_back(output / f);
  }
  // Maps first, values after them: merge_shares takes the indices 0 to 2 for maps and 3 and 4 for
  // values.
  std::vector<fs::path> results(bool with_values) const {
    std::vector<fs::path> r = maps;
    if (with_values) r.insert(r.end(), values.begin(), values.end());
    return r;
  }
  // The number of shares is part of the folder's name, so share 0 of 4 and share 0 of 8, which
  // hold different tiles, never overwrite each other.
  fs::path share(int job, int jobs) const {
    return work / ("share-" + std::to_string(job) + "-of-" + std::to_string(jobs));
  }
  // Written after the last tile of the share, so its presence tells the merge that the share has
  // finished.
  static fs::path stats(const fs::path& share) { return share / "share.stats"; }
  // t is the tile's number in the plan of the whole area, not its place within the share.
  static fs::path tile(const fs::path& share, long long t) {
    return share / ("tile-" + std::to_string(t) + ".bin");
  }
  fs::path merging() const { return work / "merge"; }
};

// Work folders are made new: what an interrupted run left is cleared first.
void fresh_folder(const fs::path& dir) {
  std::error_code ec;
  // A folder that does not exist is no error for remove_all, so a first run passes here as well.
  fs::remove_all(dir, ec);
  if (ec) throw GisError(dir.string(), "cannot clear what an earlier run left: " + ec.message());
  fs::create_directories(dir, ec);
  if (ec) throw GisError(dir.string(), "cannot create the folder: " + ec.message());
}

// A file written whole under a temporary name, then renamed: a file that exists is complete.
void write_whole(const fs::path& path, const std::string& head,
                 const std::vector<std::pair<const void*, std::size_t>>& parts) {
  // The temporary name lies in the same folder, which keeps the rename within one file system.
  const fs::path part = path.string() + ".part";
  std::ofstream out(part, std::ios::binary | std::ios::trunc);
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  for (const auto& [data, size] : parts) out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  // Tested after close, because buffered bytes may fail only when they are flushed. A failed
  // stream stays failed, so this one test covers every write above.
  if (!out) throw GisError(part.string(), "cannot write");
  std::error_code ec;
  fs::rename(part, path, ec);
  if (ec) throw GisError(path.string(), "cannot rename into place: " + ec.message());
}

// A read that meets the end of the file early sets the stream's fail state and throws. Bytes left
// over after the last read go unnoticed.
void read_exactly(std::ifstream& in, void* data, std::size_t size, const fs::path& path) {
  in.read(static_cast<char*>(data), static_cast<std::streamsize>(size));
  if (!in) throw GisError(path.string(), "damaged or short");
}

// ---- progress, as GDAL's utilities show it, with a line of counts and time left ----

class Progress {
 public:
  Progress(std::string what, std::size_t total) : what_(std::move(what)), total_(total) {
    GDALTermProgress(0, nullptr, nullptr);
  }
  // n is the running total, not an increase since the last call.
  void done(std::size_t n) {
    // With nothing to do the bar goes straight to full, which also avoids dividing by zero.
    GDALTermProgress(total_ ? static_cast<double>(n) / total_ : 1.0, nullptr, nullptr);
    const auto now = Clock::now();
    // The bar moves at each call, but the line of counts appears at most every ten seconds, and in
    // any case at the end.
    if (n < total_ && now - last_ < std::chrono::seconds(10)) return;
    last_ = now;
    const double spent = std::chrono::duration<double>(now - start_).count();
    std::string line = what_ + ": " + std::to_string(n) + " of " + std::to_string(total_);
    if (n > 0 && n < total_) {
      char buf[64];
      // The rest is taken to go at the average pace so far: 50 of 200 done in 20 s gives 20 / 50 *
      // 150, about 60 s left.
      std::snprintf(buf, sizeof buf, ", about %.0f s left", spent / n * (total_ - n));
      line += buf;
    }
    if (n == total_) {
      char buf[64];
      std::snprintf(buf, sizeof buf, " in %.1f s", spent);
      line += buf;
    }
    say(line);
  }

 private:
  std::string what_;
  std::size_t total_;
  // last_ begins at the start time and not at zero, so the first line of counts also waits its ten
  // seconds.
  Clock::time_point start_ = Clock::now(), last_ = Clock::now();
};

// ---- the shares ----

// What the results depend on besides the merge's own choices: every share of an area must
// have been made with the same.
std::string share_signature(const AreaOptions& o) {
  // Compared as text, so each option that changes a tile's contents or its number must appear
  // here. --tails and --crs stay out because only the merge uses them. A new option that affects
  // compute_share has to be added, or shares made differently would be joined without notice.
  std::ostringstream s;
  s << "morlan-gis area shares 2\n";
  if (o.dem.empty()) {
    s << "disc " << o.window.cd_drive << "\n";
  } else {
    s << "dem";
    // Made absolute and normalized, so "dem" and "./dem" from the same folder agree. The order of
    // the paths counts: the same sheets listed in another order give another signature.
    for (const std::string& p : o.dem) s << " " << fs::absolute(p).lexically_normal().string();
    s << "\nfill " << (o.fill ? 1 : 0) << " sea "
      << (o.sea_level ? number_text(*o.sea_level) : std::string("none")) << " datum "
      << (o.datum_given ? datum_name(o.datum) : "of the sheets") << "\n";
  }
  s << "window " << (o.whole_disc ? std::string("whole disc")
                                  : number_text(o.window.ymax) + " " + number_text(o.window.ymin) +
                                        " " + number_text(o.window.xmax) + " " +
                                        number_text(o.window.xmin))
    << "\n"
    << "distance " << number_text(o.distance) << "\n"
    << "geometry " << (o.geometry == Geometry::row ? "row" : "window") << "\n"
    << "tile " << o.tile << "\n"
    << "values " << (o.values ? 1 : 0) << (o.angles ? " angles" : "") << "\n"
    << "jobs " << o.jobs << "\n";
  return s.str();
}

// Where the points found lie: the extent on its lattice, and the datum of the lattice.
std::string extent_lines(const BlockStore& store, Datum datum) {
  // parse_extent and parse_lattice read these lines back by their first words, so the wording and
  // the order of the numbers must change together with them.
  const AreaExtent& e = store.extent();
  const Lattice& l = store.lattice();
  return "extent " + std::to_string(e.m_top) + " " + std::to_string(e.m_bottom) + " " +
         std::to_string(e.n_left) + " " + std::to_string(e.n_right) + "\n" + "lattice " +
         std::to_string(l.rows_per_degree()) + " " + std::to_string(l.cols_per_degree()) + " " +
         (l.of_cells() ? "cells" : "points") + "\n" + "datum " + datum_name(datum) + "\n";
}

// The tiles of share job of jobs: a run of consecutive tiles, so that a share's sheets lie
// together.
std::pair<std::size_t, std::size_t> share_range(std::size_t tiles, int job, int jobs) {
  // The end of one share is computed exactly as the start of the next, so no tile is left out or
  // done twice. Ten tiles in 3 shares give 0 to 3, 3 to 6 and 6 to 10, the ends not included. With
  // more shares than tiles some ranges are empty, and such a share still writes its statistics.
  return {tiles * job / jobs, tiles * (job + 1) / jobs};
}

// Computes one share from the elevations to its closing statistics file. The folder is cleared
// first, so a rerun replaces the whole share and an old statistics file cannot vouch for new,
// unfinished tiles.
void compute_share(const AreaOptions& o, const Layout& where, int job) {
  const fs::path dir = where.share(job, o.jobs);
  fresh_folder(dir);
  // Made at the first call of the callback, because the number of sheets is known only then.
  std::optional<Progress> reading;
  auto progress = [&](std::size_t n, std::size_t total) {
    if (!reading) reading.emplace("sheets read", total);
    reading->done(n);
  };
  std::unique_ptr<BlockStore> source;
  Datum datum = o.datum;
  if (o.dem.empty()) {
    say(std::string(program) + ": reading the sheets of the area from " + o.disc);
    source = std::make_unique<SheetStore>(o.window, dir / "elevations.bin", progress);
  } else {
    say(std::string(program) + ": reading the elevation sheets given");
    DemChoice choice;
    choice.paths = o.dem;
    choice.north = o.window.ymax;
    choice.south = o.window.ymin;
    choice.east = o.window.xmax;
    choice.west = o.window.xmin;
    if (o.sea_level) choice.sea_level = static_cast<float>(*o.sea_level);
    choice.fill = o.fill;
    if (o.datum_given) choice.datum = o.datum;
    auto dem = std::make_unique<DemStore>(choice, dir / "elevations.bin", dir / "inner-zips", progress,
                                          [](const std::string& line) { say(std::string(program) + ": " + line); });
    // The summary and the datum are taken before dem is moved into source, after which the pointer
    // is null.
    say(std::string(program) + ": " + dem->summary() + "; on " + datum_name(dem->datum()));
    datum = dem->datum();
    source = std::move(dem);
  }
  const BlockStore& store = *source;
  // Stops before planning, since an area without points has no extent to cut into tiles.
  if (store.empty()) throw GisError("", "no point of the area has data");
  // Each share plans the whole area and then picks its own run of tiles, so tile numbers mean the
  // same in all shares; the merge confirms it by comparing the extents.
  const AreaPlan plan = plan_area(store, o.geometry, o.distance, o.tile);
  const auto [first, last] = share_range(plan.tiles.size(), job, o.jobs);
  say(std::string(program) + ": " + std::to_string(plan.extent.rows()) + " rows by " +
      std::to_string(plan.extent.cols()) + " columns, " + std::to_string(plan.tiles.size()) +
      " tiles of " + std::to_string(o.tile) + " cells with a halo of " +
      std::to_string(plan.halo_rows) + " rows and " + std::to_string(plan.halo_cols) +
      " columns" + (o.jobs > 1 ? "; share " + std::to_string(job) + " of " + std::to_string(o.jobs) +
                                     ": tiles " + std::to_string(first) + " to " +
                                     std::to_string(last) + " (not included)"
                               : std::string()));

  CodeCounts counts;
  TileValues tile;
  std::vector<std::int16_t> codes;
  std::vector<float> values;
  std::vector<long long> mine;
  Progress computing("tiles computed", last - first);
  for (std::size_t i = first; i < last; ++i) {
    frame::check();
    const long long t = plan.tiles[i];
    compute_tile(plan, store, t, tile);
    const std::size_t cells = tile.means.size();
    // One array holds two layers: the above-ground code of cell c at c, the below-ground code at
    // cells + c. A tile of 1024 by 1024 cells has its second layer from 1048576 on.
    codes.assign(2 * cells, no_point_code);
    // Each piece writes only the elements of its own cells, so the threads need no lock.
    parallel_pieces(cells, 16384, [&](unsigned, std::size_t begin, std::size_t end) {
      for (std::size_t c = begin; c < end; ++c) {
        if (!tile.has[c]) continue;
        codes[c] = record_angle_code(tile.means[c].max);
        codes[cells + c] = record_angle_code(tile.means[c].min);
      }
    });
    // Counted on one thread, because all cells add to the same counters.
    for (std::size_t c = 0; c < cells; ++c)
      if (tile.has[c]) counts.add(codes[c], codes[cells + c]);
    std::vector<std::pair<const void*, std::size_t>> parts = {{codes.data(), codes.size() * 2}};
    if (o.values) {
      // As the values of a run, NoData where no point lies.
      values.assign(2 * cells, OpennessRaster::no_data);
      const ValueKind kind = value_kind(o.angles);
      for (std::size_t c = 0; c < cells; ++c) {
        if (!tile.has[c]) continue;
        const PointValues v = point_values(tile.means[c], kind);
        values[c] = v.above;
        values[cells + c] = v.below;
      }
      // The values follow the codes in the same file, and merge_shares reads them in that order.
      // parts holds bare pointers, so neither vector may be resized before write_whole returns.
      parts.push_back({values.data(), values.size() * sizeof(float)});
    }
    write_whole(Layout::tile(dir, t), "", parts);
    mine.push_back(t);
    computing.done(i + 1 - first);
  }
  // The statistics come last, as the sign that all tiles are written. After the text head stand
  // the number of tiles, their numbers and the two tables of counts, as raw bytes in the machine's
  // own layout, so merge_shares must read the same types in the same order.
  const std::uint64_t n = mine.size();
  write_whole(Layout::stats(dir), share_signature(o) + extent_lines(store, datum) + "end\n",
              {{&n, sizeof n},
               {mine.data(), mine.size() * sizeof(long long)},
               {counts.above.data(), counts.above.size() * sizeof(std::uint64_t)},
               {counts.below.data(), counts.below.size() * sizeof(std::uint64_t)}});
}

// ---- the merge ----

struct Share {
  fs::path dir;
  std::vector<long long> tiles;
};

// The head of a stats file, up to its "end" line.
std::string read_head(std::ifstream& in, const fs::path& path) {
  // Returns the lines before "end" and leaves the stream at the first raw byte after it, where the
  // caller goes on reading.
  std::string head, line;
  while (std::getline(in, line)) {
    if (line == "end") return head;
    head += line + "\n";
    // Keeps a file that has no "end" line from being gathered into memory; it is reported as
    // damaged instead.
    if (head.size() > 65536) break;
  }
  throw GisError(path.string(), "damaged: not the statistics of a share");
}

// The lattice and datum lines of a stats head.
std::pair<Lattice, Datum> parse_lattice(const std::string& head, const fs::path& path) {
  // The newline in the search text ties each word to the start of a line. The signature of a --dem
  // run also contains " datum ", but after a space, so it is not mistaken for the lattice's datum
  // line.
  const std::size_t at = head.find("\nlattice "), d = head.find("\ndatum ");
  long long rows = 0, cols = 0;
  char kind[16] = {};
  if (at == std::string::npos || d == std::string::npos ||
      std::sscanf(head.c_str() + at + 9, "%lld %lld %15s", &rows, &cols, kind) != 3)
    throw GisError(path.string(), "damaged: no lattice");
  const std::string name = head.substr(d + 7, head.find('\n', d + 7) - (d + 7));
  const std::optional<Datum> datum = datum_named(name);
  Lattice lattice;
  // Only lattices the program can rebuild are accepted: points at 2400 rows and 1600 columns a
  // degree, or square cells at 18000 or 9000 a degree, which is 0.2 or 0.4 seconds of arc.
  if (std::string(kind) == "points" && rows == 2400 && cols == 1600) {
    lattice = Lattice::mesh_points();
  } else if (std::string(kind) == "cells" && rows == cols && (rows == 18000 || rows == 9000)) {
    lattice = Lattice::cells(rows);
  } else {
    throw GisError(path.string(), "damaged: an unknown lattice");
  }
  if (!datum) throw GisError(path.string(), "damaged: an unknown datum");
  return {lattice, *datum};
}

// Rows are numbered upwards to the north, so the top may not be below the bottom. An extent of a
// single row or column, with equal limits, passes.
AreaExtent parse_extent(const std::string& head, const fs::path& path) {
  const std::size_t at = head.find("\nextent ");
  AreaExtent e;
  if (at == std::string::npos ||
      std::sscanf(head.c_str() + at + 8, "%lld %lld %lld %lld", &e.m_top, &e.m_bottom, &e.n_left,
                  &e.n_right) != 4 ||
      e.m_top < e.m_bottom || e.n_right < e.n_left)
    throw GisError(path.string(), "damaged: no extent");
  return e;
}

// Checks and adds up all shares before drawing anything, since the stretch depends on every point.
// Then it fills the work rasters tile by tile, makes the finished files in the merge folder and
// moves them out at the very end.
void merge_shares(const AreaOptions& o, const Layout& where) {
  const std::string signature = share_signature(o);
  std::string head0;
  AreaExtent extent;
  Lattice lattice;
  Datum datum = o.datum;
  CodeCounts counts, part;
  std::vector<Share> shares;
  for (int j = 0; j < o.jobs; ++j) {
    const fs::path dir = where.share(j, o.jobs), stats = Layout::stats(dir);
    std::ifstream in(stats, std::ios::binary);
    if (!in)
      throw GisError(stats.string(), "share " + std::to_string(j) + " of " + std::to_string(o.jobs) +
                                         " has not finished (run it with --job " +
                                         std::to_string(j) + ")");
    const std::string head = read_head(in, stats);
    // Only the beginning is compared, because the extent, lattice and datum lines behind the
    // signature are results the merge cannot know from its options.
    if (head.compare(0, signature.size(), signature) != 0)
      throw GisError(stats.string(), "share " + std::to_string(j) +
                                         " was made with other options than this merge's");
    if (j == 0) {
      // Share 0 sets the extent, lattice and datum; the head of every later share must match it
      // letter for letter.
      head0 = head;
      extent = parse_extent(head, stats);
      std::tie(lattice, datum) = parse_lattice(head, stats);
    } else if (head != head0) {
      throw GisError(stats.string(), "share " + std::to_string(j) + " found another area than share 0");
    }
    std::uint64_t n = 0;
    read_exactly(in, &n, sizeof n, stats);
    // Bounds the count from the file before a vector is sized by it.
    if (n > (std::uint64_t{1} << 40)) throw GisError(stats.string(), "damaged");
    Share s{dir, std::vector<long long>(n)};
    read_exactly(in, s.tiles.data(), n * sizeof(long long), stats);
    read_exactly(in, part.above.data(), part.above.size() * sizeof(std::uint64_t), stats);
    read_exactly(in, part.below.data(), part.below.size() * sizeof(std::uint64_t), stats);
    counts.add(part);
    shares.push_back(std::move(s));
  }
  // Tiles store codes and not pixels because these limits are known only now, from the sums of all
  // shares. One stretch for all tiles is what leaves no seams between them, and it comes out the
  // same however the area was shared.
  const AreaStretch stretch = area_stretch(counts, o.tails);
  const MapPixels pixels(stretch);
  say(std::string(program) + ": " + std::to_string(counts.total()) + " points; stretch " +
      (o.tails > 0 ? "from " + number_text(o.tails) + " % tails" : std::string("between the extremes")) +
      ": above-ground " + number_text(stretch.limits.mean_max_lo) + " to " +
      number_text(stretch.limits.mean_max_hi) + ", below-ground " +
      number_text(stretch.limits.mean_min_lo) + " to " + number_text(stretch.limits.mean_min_hi) +
      " radians");

  const fs::path dir = where.merging();
  fresh_folder(dir);
  // Only the fields needed to place tiles are filled; no elevations are read here.
  AreaPlan plan;
  plan.extent = extent;
  plan.tile = o.tile;
  // Rounded up, so a partly filled last row of tiles counts: 2500 rows in tiles of 1024 give (2500
  // + 1023) / 1024 = 3.
  plan.tiles_y = (extent.rows() + o.tile - 1) / o.tile;
  plan.tiles_x = (extent.cols() + o.tile - 1) / o.tile;
  const GeoTransform t = lattice.transform(extent.m_top, extent.n_left);
  const std::vector<std::string> names = {"_chijou", "_chika", ""};
  std::vector<std::unique_ptr<AreaRaster>> maps;
  for (const std::string& suffix : names)
    maps.push_back(std::make_unique<AreaRaster>(dir / ("work" + suffix + ".tif"), extent.cols(),
                                                extent.rows(), AreaRaster::Type::byte,
                                                std::vector<std::string>{""}, 255, t, datum));
  // The values after the maps, one band each, described as a run's are.
  const bool values = o.values;
  if (values) {
    const ValueKind kind = value_kind(o.angles);
    Metadata m = value_metadata(kind, o.distance, datum,
                                !o.whole_disc ? window_in_words(o.window)
                                : o.dem.empty() ? "the whole disc"
                                                : "every elevation sheet given");
    m.emplace_back("GEOMETRY", o.geometry == Geometry::row
                                   ? "each row's cells of their size at its latitude"
                                   : "one cell size, at the mid latitude of the points");
    // Above-ground first, to become maps[3] with below-ground as maps[4]; the writes further down
    // count on it.
    for (const BandLabel& label : {above_label(kind), below_label(kind)}) {
      maps.push_back(std::make_unique<AreaRaster>(
          dir / ("work" + std::to_string(maps.size()) + "_openness.tif"), extent.cols(),
          extent.rows(), AreaRaster::Type::float32, std::vector<std::string>{label.description},
          OpennessRaster::no_data, t, datum));
      maps.back()->describe(label.unit, m);
    }
  }

  std::size_t total = 0, done = 0;
  for (const Share& s : shares) total += s.tiles.size();
  Progress mosaic("tiles put in the maps", total);
  std::vector<std::int16_t> codes;
  std::vector<float> vals;
  std::vector<std::uint8_t> px[3];
  for (const Share& s : shares) {
    for (const long long tile : s.tiles) {
      frame::check();
      const TileRect r = tile_rect(plan, tile);
      const std::size_t cells = static_cast<std::size_t>(r.rows) * r.cols;
      const fs::path file = Layout::tile(s.dir, tile);
      std::ifstream in(file, std::ios::binary);
      if (!in) throw GisError(file.string(), "a tile of the share is missing");
      // Sized for each tile anew, since tiles at the edge of the extent may be smaller than the
      // rest.
      codes.resize(2 * cells);
      read_exactly(in, codes.data(), codes.size() * 2, file);
      for (auto& p : px) p.resize(cells);
      parallel_pieces(cells, 16384, [&](unsigned, std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
          const std::int16_t a = codes[c], b = codes[cells + c];
          // Testing one code is enough, because compute_share sets both codes of a cell or
          // neither.
          const bool here = a != no_point_code;
          // 255 is the value the map rasters were created with as no data, so it must change in
          // both places.
          px[0][c] = here ? pixels.above(a) : 255;
          px[1][c] = here ? pixels.below(b) : 255;
          px[2][c] = here ? pixels.composite(a, b) : 255;
        }
      });
      for (int m = 0; m < 3; ++m) maps[m]->write(1, r.x0, r.y0, r.cols, r.rows, px[m].data());
      if (values) {
        vals.resize(2 * cells);
        // Goes on in the same stream right behind the codes.
        read_exactly(in, vals.data(), vals.size() * sizeof(float), file);
        maps[3]->write(1, r.x0, r.y0, r.cols, r.rows, vals.data());
        maps[4]->write(1, r.x0, r.y0, r.cols, r.rows, vals.data() + cells);
      }
      mosaic.done(++done);
    }
  }

  // Each result is whole under its working name before any takes its own.
  const std::vector<fs::path> results = where.results(o.values);
  std::vector<fs::path> made;
  std::optional<Regrid> regrid;
  // A target equal to the lattice's own datum needs no re-gridding, and the rasters are used as
  // they are.
  if (o.crs && *o.crs != datum) {
    regrid = plan_regrid(t, static_cast<int>(extent.cols()), static_cast<int>(extent.rows()),
                         datum, *o.crs, lattice);
    say(std::string(program) + ": re-gridding onto " + regrid->description());
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    const fs::path cog = dir / results[i].filename();
    say(std::string(program) + ": writing " + results[i].filename().string());
    if (regrid) {
      // Re-gridded on disk, then made a COG as the area's own rasters are.
      AreaRaster& from = *maps[i];
      // Puts blocks still waiting in GDAL's cache into the work file before it serves as a source.
      GDALFlushCache(from.dataset());
      // Borrows the handle that maps[i] owns. It has to be released on the normal path and on a
      // throw alike, or the dataset would be closed twice.
      gdal::Dataset src(from.dataset());
      const bool map = i < 3;
      const fs::path work = dir / ("regridded" + std::to_string(i) + ".tif");
      gdal::Dataset moved;
      try {
        // Nearest copies existing map pixels and makes no new ones; bilinear takes a weighted mean
        // of neighbours, which suits continuous values.
        moved = regridded(src, *regrid, map ? Resampling::nearest : Resampling::bilinear, cog, work);
      } catch (...) {
        (void)src.release();
        throw;
      }
      (void)src.release();  // still the work raster's own
      // The description, unit and metadata of the work raster are copied by hand onto the
      // re-gridded one, so that the result carries the same labels either way.
      GDALRasterBandH a = GDALGetRasterBand(from.dataset(), 1), b = GDALGetRasterBand(moved.get(), 1);
      GDALSetDescription(b, GDALGetDescription(a));
      if (const char* unit = GDALGetRasterUnitType(a)) GDALSetRasterUnitType(b, unit);
      for (char** m = GDALGetMetadata(from.dataset(), nullptr); m && *m; ++m) {
        const std::string item = *m;
        // GDAL lists items as NAME=VALUE; cutting at the first equals sign keeps any others within
        // the value.
        const std::size_t eq = item.find('=');
        if (eq != std::string::npos)
          GDALSetMetadataItem(moved.get(), item.substr(0, eq).c_str(), item.substr(eq + 1).c_str(), nullptr);
      }
      AreaRaster(work, from.type(), moved.release()).make_cog(cog, nullptr);
    } else {
      maps[i]->make_cog(cog, nullptr);
    }
    made.push_back(cog);
  }
  // Closes the work rasters before the results are moved and before run_area deletes their folder.
  maps.clear();
  for (std::size_t i = 0; i < results.size(); ++i) put_in_place(made[i].string(), results[i].string());
}

// Returns 0 when done, 1 for an error already reported and 130 for an interruption. Clashes with
// existing files are looked for first, so hours of computing do not end at a name that is taken.
int run_area(const AreaOptions& o) {
  const Layout where(o);
  // Every result and GDAL's statistics sidecar of each, new, before any work.
  std::vector<std::string> names;
  for (const fs::path& r : where.results(o.values)) names.push_back(r.string());
  names = with_statistics_sidecars(std::move(names));
  // A folder that does not exist yet cannot hold a clashing file.
  if (fs::is_directory(where.output)) {
    try {
      check_new_files(names, {});
    } catch (const GisError& e) {
      fail_line(e.file(), e.what());
      return 1;
    }
  }
  std::error_code ec;
  fs::create_directories(where.output, ec);
  if (ec) {
    fail_line(where.output.string(), "cannot work in this folder");
    return 1;
  }
  // A run of its own leaves no work behind when it fails; the shares keep theirs for the
  // merge and for a rerun of the share.
  auto gone = [&](int code) {
    // An error in this clean-up is ignored, so the exit code still tells the first cause.
    if (!o.shared) fs::remove_all(where.work, ec);
    return code;
  };
  // Two levels, because a throw from one handler is not seen by the other handlers of the same
  // try: out of memory becomes RunError(7) inside and is reported by the outer handler.
  try {
    try {
      // Only a run of its own may clear the whole work folder; with --jobs it also holds the other
      // shares, and compute_share clears just its own.
      if (!o.shared) fresh_folder(where.work);
      if (!o.merge) compute_share(o, where, o.job);
      // A plain run computes and merges, --job only computes, and --merge only merges.
      if (!o.shared || o.merge) {
        merge_shares(o, where);
        fs::remove_all(where.work, ec);
        say(std::string(program) + ": done");
      }
      return 0;
    } catch (const std::bad_alloc&) {
      throw RunError(7);
    }
  } catch (const RunError& e) {
    fail_line(e);
  } catch (const BreakRequested&) {
    say(std::string(program) + ": interrupted");
    return gone(130);
  } catch (const RunEnd& end) {
    // An end with code 0 that arrives here still cut the work short, so it is turned into 1.
    return gone(end.exit_code == 0 ? 1 : end.exit_code);
  } catch (const GisError& e) {
    // A break during a GDAL call can surface as a GisError; it is then told as an interruption and
    // not as a fault of the file.
    if (frame::break_pending() || writer_interrupted()) {
      say(std::string(program) + ": interrupted");
      return gone(130);
    }
    fail_line(e.file(), e.what());
  } catch (const std::exception& e) {
    fail_line("", e.what());
  }
  return gone(1);
}

}  // namespace

// Exit code 2 stands for a bad command line, 0 for help, and otherwise the code is run_area's.
// Channels are closed and the console is finished after run_area returns, whether it succeeded or
// not.
int area_main(const std::vector<std::string>& args) {
  AreaOptions o;
  try {
    o = parse_area_options(args);
  } catch (const UsageError& e) {
    say(std::string(program) + ": " + e.message);
    return 2;
  }
  if (o.help) {
    (void)!::write(1, area_usage_text, std::strlen(area_usage_text));
    return 0;
  }
  start_gdal();
  // GDAL's block cache, bounded small: a larger one fills with the blocks of a wider area's
  // rows of blocks, and the memory would grow with the area instead of with the tiles.
  if (!std::getenv("GDAL_CACHEMAX")) CPLSetConfigOption("GDAL_CACHEMAX", "8");
  console::start();
  const int code = run_area(o);
  close_all_channels();
  console::finish();
  return code;
}

}  // namespace morlan::gis
