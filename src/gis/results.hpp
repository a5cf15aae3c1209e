// Every file a morlan-gis command will write, known before it starts: so that each can be
// checked to be new before any work is done.
#pragma once

#include <string>
#include <vector>

#include "gis/options.hpp"

namespace morlan::gis {

// The result files of the command, in the edge's encoding, in the order they are written.
std::vector<std::string> result_files(const Options& o);
// The console's work files that a run makes on the way (and removes by the end).
std::vector<std::string> work_files(const Options& o);

}  // namespace morlan::gis
