// morlan-gis area: seamless openness maps of an area of any size, computed in tiles, in one
// process or in shares on other machines that a merge puts together.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "extraction/dialogue.hpp"
#include "gis/area_tiles.hpp"
#include "gis/geo.hpp"

namespace morlan::gis {

struct AreaOptions {
  RunParameters window;        // the disc's folder and the window (unbounded without one)
  bool whole_disc = false;     // no window: every sheet of the catalogue (or given)
  std::string disc;            // as given
  // Today's elevation models instead of the disc: files, zips and folders.
  std::vector<std::string> dem;
  bool fill = true;                 // 10 m values where the 5 m sheets have none
  std::optional<double> sea_level;  // metres; none: the sea has no data
  bool datum_given = false;
  double distance = 0;         // metres
  std::string name;            // the base name, in the edge's encoding
  Datum datum = Datum::tokyo;
  std::optional<Datum> crs;    // the GeoTIFFs re-gridded onto this datum

  bool values = false;
  bool angles = false;         // the values as the mean elevation angles, in radians
  double tails = 0;            // percent, 0: the least and greatest values
  Geometry geometry = Geometry::row;
  int tile = 1024;
  std::string output = ".";
  int jobs = 1, job = 0;
  bool shared = false;         // --jobs given: this process computes one share only
  bool merge = false;
  bool help = false;
};

// argv[1..] of morlan-gis from the command "area" on; throws UsageError. A missing --job is
// taken from SLURM_ARRAY_TASK_ID or JOB_COMPLETION_INDEX.
AreaOptions parse_area_options(const std::vector<std::string>& args);

extern const char* const area_usage_text;

// The whole command: exit code 0, 1 (a failure, one line on standard error), 2 (a bad
// command line, nothing created) or 130 (interrupted).
int area_main(const std::vector<std::string>& args);

}  // namespace morlan::gis
