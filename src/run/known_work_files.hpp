// The work files of small integers that later passes of the same run read again, as their
// writers kept them (known_records.hpp): the cells of "point.tmp" and the three bin files.
#pragma once

#include "maps/kept_placement.hpp"
#include "runtime/known_records.hpp"

namespace morlan {

struct KnownWorkFiles {
  KnownRecords cells{2};
  // By map, in the order of file_names::map_bases.
  KnownRecords bins[3] = {KnownRecords{1}, KnownRecords{1}, KnownRecords{1}};
  // The cells' last points, worked out by the first map for the others.
  KeptPlacement placement;
};

}  // namespace morlan
