// The operator dialogue: every parameter of a run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// The dialogue's tests of its answers, for programs that take the answers from elsewhere.
// A latitude pair in order whose sum is at most 100; a longitude pair in order whose sum is
// at least 200 (so a pair typed in the wrong prompts is caught).
bool latitudes_fit(double ymax, double ymin);
bool longitudes_fit(double xmax, double xmin);
// The openness distance in metres of a distance choice; 0 for a choice not offered.
double distance_of_choice(std::int16_t choice);
// Whether a Shift-JIS name holds a path separator, which would put the results elsewhere.
bool has_separator(std::string_view name);
// The tag that asks MAKE_BMP for world files.
inline constexpr const char* world_file_tag = "tessmark";

}  // namespace morlan
