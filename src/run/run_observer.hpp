// What a run tells the program that started it, and what it asks of it. The console session
// and morlan-gis run the same phases; everything in which they differ passes through here.
#pragma once

#include <string_view>

#include "extraction/grid.hpp"
#include "maps/bmp.hpp"
#include "openness/openness.hpp"

namespace morlan {

// The steps a run announces, in the order they come.
enum class Progress {
  sheet,          // a sheet meets the window; detail: its file and its catalogue name
  range_check,    // the extent of the points
  grid_load,      // the points onto the grid
  openness,       // the openness pass begins
  openness_rows,  // the pass has reached another 50 rows
  bins_above,     // binning above-ground openness
  bins_below,     // binning below-ground openness
  composite,      // the composite of the two
  map,            // a map begins; detail: its base name
  map_pixels,     // its grey levels go onto the grid
};

// How much to stretch the maps to restore ground proportions: a cell is one square pixel but
// not square on the ground.
struct StretchAdvice {
  bool widen = false;     // the width is stretched, otherwise the height
  long double ratio = 1;  // longer side over shorter
  double cell_width_m = 0, cell_height_m = 0;
};
StretchAdvice stretch_advice(const GridGeometry& g);

// Every call is made on the thread that runs the phases (the openness values' own calls on the
// thread that writes the records). The defaults show nothing and keep nothing: a run for a
// test, or for a program that wants only the files.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  virtual void progress(Progress /*step*/, std::string_view /*detail*/ = {}) {}
  // The points need more than grid_limit rows or columns: the run ends after this call.
  virtual void grid_too_large(const GridGeometry& /*g*/) {}
  // Where the openness pass hands the means of the points, before their rounding; empty for
  // none. Asked once, before the pass.
  virtual OpennessValues openness_values(const GridGeometry& /*g*/) { return {}; }
  // The pass is complete: every value has been handed on.
  virtual void openness_done(const GridGeometry& /*g*/) {}
  // Whether the maps are written as BMP images with their world files.
  virtual bool writes_images() const { return true; }
  // Whether map_made is wanted: the pixels of each map, the bytes of its image rows.
  virtual bool wants_map_pixels() const { return false; }
  virtual void map_made(std::string_view /*base_name*/, GreyImage&& /*pixels*/) {}
  // The end of a complete run, with what the closing report tells.
  virtual void closing_report(const StretchAdvice& /*advice*/) {}
};

}  // namespace morlan
