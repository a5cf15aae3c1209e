/*
 * Runs the extraction on a one-sheet disc laid out in the scratch folder and then tests what it
 * wrote. First each line of point.txt must have the expected form; then the grid is built twice,
 * from the points kept in memory and from the text, and both must agree. The files are found by
 * relative names, so the current folder has to be the run folder before the extraction starts and
 * until the last grid is read. Run-time errors are caught and kept as numbers, and channels are
 * closed after each stage whether it failed or not.
 */
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "checks_common.hpp"
#include "extraction/dialogue.hpp"
#include "extraction/extract.hpp"
#include "extraction/grid.hpp"
#include "fuzz_harness.hpp"
#include "run/run_observer.hpp"
#include "runtime/channels.hpp"
#include "runtime/frame.hpp"
#include "runtime/parallel.hpp"

namespace morlan::fuzz {
namespace {

// The range check and the grid from point.txt, with what extraction kept or from the text.
struct GridRead {
  // The number of the run-time error that stopped the reading, 0 for none.
  int error = 0;
  GridGeometry g;
  // Made at the full limit whatever the window needs, so that two grids have the same size and can
  // be compared as one block of memory.
  std::unique_ptr<ElevationGrid> grid = std::make_unique<ElevationGrid>(grid_limit, grid_limit);
  std::string cells;
};
// A null pointer makes both steps work from point.txt. A run-time error is a result like any
// other: it is recorded beside whatever was filled in before it, and the caller compares both.
GridRead read_grid(const KnownPoints* known) {
  GridRead r;
  RunObserver quiet;
  try {
    r.g = DATA_RANGE_CHECK(quiet, known);
    // The grid was allocated for grid_limit rows and columns, so a larger geometry is not loaded.
    if (r.g.grid_rows <= grid_limit && r.g.grid_cols <= grid_limit)
      LOAD_GRID(r.g, *r.grid, quiet, nullptr, known);
  } catch (const RunError& e) {
    r.error = e.number();
  }
  // Closes the channels on the error path too, before point.tmp is read and removed, so that the
  // next reading starts without this one's file.
  close_all_channels();
  r.cells = detail::read_file("point.tmp").value_or("");
  std::error_code ec;
  std::filesystem::remove("point.tmp", ec);
  return r;
}

// What extraction kept of point.txt gives what its text gives.
std::string kept_failure(const std::string& text, const KnownPoints& known) {
  // The kept points go first. point.txt is then written afresh, so that the second reading gets
  // the full text whatever the first did to the file.
  const GridRead kept = read_grid(&known);
  detail::write_file("point.txt", text);
  const GridRead from_text = read_grid(nullptr);
  // Both readings must fail with the same error or agree throughout. The grids are compared as
  // bytes, so even 0.0 against -0.0 counts as a difference.
  const bool same =
      kept.error == from_text.error && kept.cells == from_text.cells &&
      kept.g.data_xmin == from_text.g.data_xmin && kept.g.data_xmax == from_text.g.data_xmax &&
      kept.g.data_ymin == from_text.g.data_ymin && kept.g.data_ymax == from_text.g.data_ymax &&
      std::memcmp(kept.grid->data(), from_text.grid->data(),
                  sizeof(float) * (grid_limit + 1) * (grid_limit + 1)) == 0;
  return same ? "" : "the kept points read otherwise than point.txt";
}

}  // namespace

// A disc with one sheet, 533946, whose file is the input; the window covers that sheet.
SheetOutcome check_sheet(std::string_view in) {
  using namespace detail;
  namespace fs = std::filesystem;
  SheetOutcome out;
  // These two guards undo the settings on every return below.
  KeepWorkers keep_workers;
  KeepCurrentDir keep_dir;
  const fs::path disc = scratch() / "disc";
  const fs::path run = scratch() / "run";
  fs::create_directories(disc / "data" / "5339");
  fs::create_directories(run);
  write_file(disc / "zumei.csv", "533946,x\r\n\x1a");
  write_file(disc / "data" / "5339" / "533946.mem", in);
  fs::current_path(run);
  std::error_code ec;
  // The scratch folder serves all inputs of the process; a point.txt left by an earlier one would
  // hide that this extraction wrote none.
  fs::remove(run / "point.txt", ec);
  // One to four workers, chosen by the input's length so that a saved input replays with the same
  // number: 10 bytes give 3.
  set_worker_count(1 + static_cast<unsigned>(in.size() % 4));

  RunParameters p;
  p.cd_drive = disc.string();
  p.data_dir = p.cd_drive + "\\data\\";
  p.ymax = 35.7500001;
  p.ymin = 35.667;
  p.xmax = 139.875;
  p.xmin = 139.75;
  KnownPoints known;
  try {
    RunObserver quiet;
    EXTRACT_WINDOW_POINTS(p, quiet, &known);
  } catch (const RunError& e) {
    out.error = e.number();
  }
  close_all_channels();
  // These error numbers may end an extraction. The point.txt written up to then must still have
  // the right form, so the check goes on.
  if (out.error != 0 && out.error != 6 && out.error != 15 && out.error != 54) {
    out.failure = "the extraction raised error " + std::to_string(out.error);
    return out;
  }

  const std::optional<std::string> text = read_file(run / "point.txt");
  if (!text) {
    out.failure = "no point.txt";
    return out;
  }
  std::string_view rest(*text);
  if (rest.empty() || rest.back() != '\x1a') {
    out.failure = "point.txt does not end with 1A";
    return out;
  }
  rest.remove_suffix(1);
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) {
      out.failure = "point.txt has a line without CR LF";
      return out;
    }
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    ++out.lines;
    // Two fields of 14 characters and one of 7, with commas between them, make 37; the CR LF is
    // not counted.
    if (line.size() == 37 && line[14] == ',' && line[29] == ',') continue;
    // A longer line passes only when it holds a percent sign, and is counted apart.
    if (line.size() > 37 && line.find('%') != std::string_view::npos) {
      ++out.overflows;
      continue;
    }
    out.failure = "point.txt line " + std::to_string(out.lines) + " is \"" + hex_of(line) + "\"";
    return out;
  }
  if (out.lines > 40000) out.failure = "more points than a sheet has";
  // Both ways of reading are compared only for a well-formed text from a run without error, and
  // only when known.plain is set.
  if (out.failure.empty() && out.error == 0 && known.plain)
    out.failure = kept_failure(*text, known);
  return out;
}

}  // namespace morlan::fuzz
