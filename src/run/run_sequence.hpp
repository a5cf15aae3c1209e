// The run: every phase once, in order, from the window's parameters to the three maps. The
// console session and morlan-gis both run it; how the parameters are asked for, and what is
// shown on the way, is theirs (run_observer.hpp).
#pragma once

#include <memory>
#include <string>

#include "extraction/dialogue.hpp"
#include "extraction/grid.hpp"
#include "run/known_work_files.hpp"
#include "run/run_observer.hpp"

namespace morlan {

enum class RunOutcome {
  done,            // the maps are made and the closing report given
  grid_too_large,  // the points need more than grid_limit rows or columns; no map is made
};

// The elevation grid of a run. The console makes it before its dialogue, so that a machine
// without the memory for it stops before the first question.
std::unique_ptr<ElevationGrid> make_elevation_grid();

// Extraction, the grid, the openness pass, the extremes, the bins, the composite and the
// maps. A fault ends it with a RunError, a break or a hang-up as at every check point;
// what was written before stays on disk. The grid is made here when none is given.
RunOutcome run_phases(const RunParameters& p, RunObserver& observer,
                      std::unique_ptr<ElevationGrid> grid = nullptr);

// The end of the run: the three maps, the removal of "point.tmp", the closing report. The
// work files' records are taken from written where the files are as their writers left them.
void MAKE_MAPS_AND_REPORT(const std::string& out_name, const std::string& map_tag,
                          const GridGeometry& g, RunObserver& observer,
                          KnownWorkFiles* written = nullptr);

}  // namespace morlan
