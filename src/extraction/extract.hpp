// From the data disc to "point.txt".
#pragma once

#include <cstdint>
#include <string_view>

#include "extraction/dialogue.hpp"
#include "extraction/known_points.hpp"

namespace morlan {

struct SheetBounds {
  double south = 0, north = 0, west = 0, east = 0;
};
// The rectangle of a sheet from the digits of its mesh code.
SheetBounds SHEET_BOUNDS(std::string_view mesh_code);

// Whether a sheet is read for a window: its rectangle meets the window, edges counting.
bool sheet_meets_window(const SheetBounds& b, const RunParameters& p);
// Where the points of a sheet lie: data row mesh_row (1..200, north to south) and column
// mesh_col (1..200, west to east).
double row_latitude(const SheetBounds& b, int mesh_row);
double column_longitude(const SheetBounds& b, int mesh_col);
// The value text of a column in a data row as read ("-9999" for no point), and the
// elevation it stands for in metres.
std::string_view value_text(std::string_view rec, int mesh_col);
double elevation_of_tenths(std::string_view value_text);
// A longitude or latitude as the range check reads it back from its point.txt text.
double point_file_coordinate(double degrees);
// Whether a point is taken for a window: rows with both limits, columns without the east.
inline bool row_in_window(double lat, const RunParameters& p) {
  return p.ymin <= lat && lat <= p.ymax;
}
inline bool column_in_window(double lon, const RunParameters& p) {
  return p.xmin <= lon && lon < p.xmax;
}

// Reads the catalogue and every sheet that meets the window; writes "point.txt". What it
// writes is kept in known, if given, for the file's readers.
class RunObserver;
void EXTRACT_WINDOW_POINTS(const RunParameters& p, RunObserver& run, KnownPoints* known = nullptr);

}  // namespace morlan
