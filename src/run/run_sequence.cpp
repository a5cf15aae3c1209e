#include "run/run_sequence.hpp"

#include "extraction/extract.hpp"
#include "maps/maps.hpp"
#include "openness/mid_file.hpp"
#include "run/file_names.hpp"
#include "runtime/channels.hpp"
#include "runtime/frame.hpp"
#include "runtime/parallel.hpp"
#include "runtime/value_rules.hpp"

namespace morlan {

StretchAdvice stretch_advice(const GridGeometry& g) {
  StretchAdvice a;
  a.widen = g.cell_width_m > g.cell_height_m;
  a.ratio =
      a.widen ? divide(g.cell_width_m, g.cell_height_m) : divide(g.cell_height_m, g.cell_width_m);
  a.cell_width_m = g.cell_width_m;
  a.cell_height_m = g.cell_height_m;
  return a;
}

std::unique_ptr<ElevationGrid> make_elevation_grid() {
  return std::make_unique<ElevationGrid>(grid_limit, grid_limit);
}

namespace {

// A grid's memory is taken from the system page by page as it is first written; one thread
// does that while the sheets are read, rather than all workers at once as they fill it.
void take_pages(ElevationGrid& grid) {
  constexpr std::size_t page_cells = 4096 / sizeof(float);
  const std::size_t cells = grid.stride() * (static_cast<std::size_t>(grid.rows_ub()) + 1);
  float* const data = grid.data();
  for (std::size_t i = 0; i < cells; i += page_cells) data[i] = 0.0f;  // already zero
}

}  // namespace

RunOutcome run_phases(const RunParameters& p, RunObserver& observer,
                      std::unique_ptr<ElevationGrid> grid) {
  if (!grid) grid = make_elevation_grid();
  Background taking_pages;
  taking_pages.start([&grid] { take_pages(*grid); });
  // What extraction writes to point.txt is kept for the file's two readers.
  KnownPoints points;
  EXTRACT_WINDOW_POINTS(p, observer, &points);
  frame::check();
  const GridGeometry g = DATA_RANGE_CHECK(observer, &points);
  if (g.grid_rows > grid_limit || g.grid_cols > grid_limit) {
    frame::set_statement(stmt::size_prompt);
    observer.grid_too_large(g);
    return RunOutcome::grid_too_large;
  }
  frame::check();
  taking_pages.finish();
  // What the passes write to the work files of small integers is kept for their later readers.
  KnownWorkFiles written;
  LOAD_GRID(g, *grid, observer, &written.cells, &points);
  points.clear();
  frame::check();
  KnownMid known;
  OPENNESS_PASS(*grid, g, p.openness_distance, p.out_name, observer, &written.cells, &known);
  // Nothing reads the elevations after the openness pass: what the openness file's readers
  // keep gets its memory.
  grid.reset();
  observer.openness_done(g);
  {
    const Extremes e = MID_EXTREMES(p.out_name, &known);
    frame::check();
    FREQUENCY_BINS(p.out_name, e, observer, &known, &written);
    frame::check();
    COMPOSITE_BINS(p.out_name, e, observer, &known, &written);
  }
  frame::check();
  MAKE_MAPS_AND_REPORT(p.out_name, p.map_tag, g, observer, &written);
  return RunOutcome::done;
}

void MAKE_MAPS_AND_REPORT(const std::string& out_name, const std::string& map_tag,
                          const GridGeometry& g, RunObserver& observer, KnownWorkFiles* written) {
  const auto bases = file_names::map_bases(out_name);
  for (std::size_t i = 0; i < bases.size(); ++i) {
    MAKE_BMP(bases[i], map_tag, g.grid_rows, g.grid_cols, g.data_xmin, g.data_xmax, g.data_ymin,
             g.data_ymax, observer, written ? &written->cells : nullptr,
             written ? &written->bins[i] : nullptr, written ? &written->placement : nullptr);
    // Each bin file is read by its own map alone.
    if (written) written->bins[i].clear();
  }
  if (written) written->placement.clear();
  frame::set_statement(stmt::point_delete);
  delete_file(file_names::cell_list);
  frame::set_statement(stmt::closing_report);
  observer.closing_report(stretch_advice(g));
}

}  // namespace morlan
