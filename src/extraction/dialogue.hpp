// The operator dialogue: every parameter of a run.
#pragma once

#include <cstdint>
#include <string>

namespace morlan {

// Mesh spacings in degrees, as single-precision values held in doubles.
inline constexpr double lat_step = 0.00041666667675599456;  // 1.5 seconds of arc
inline constexpr double lon_step = 0.0006250000442378223;   // 2.25 seconds of arc

struct RunParameters {
  std::string cd_drive;  // Shift-JIS, the whole answer line
  std::string data_dir;  // cd_drive followed by "\data\"
  double ymax = 0, ymin = 0, xmax = 0, xmin = 0;
  std::int16_t distance_choice = 0;
  double openness_distance = 0;
  std::string out_name;
  std::string map_tag;
};

// Shows the title, asks every answer, and returns the parameters. A distance choice
// outside 1..3 ends the run (RunEnd{0}).
RunParameters PARAMETER_DIALOGUE();

}  // namespace morlan
