// From the data disc to "point.txt".
#pragma once

#include <cstdint>
#include <string_view>

#include "extraction/dialogue.hpp"

namespace morlan {

struct SheetBounds {
  double south = 0, north = 0, west = 0, east = 0;
};
// The rectangle of a sheet from the digits of its mesh code.
SheetBounds SHEET_BOUNDS(std::string_view mesh_code);

// Reads the catalogue and every sheet that meets the window; writes "point.txt".
class RunObserver;
void EXTRACT_WINDOW_POINTS(const RunParameters& p, RunObserver& run);

}  // namespace morlan
