// Every file a morlan-gis command will write, known before it starts: so that each can be
// checked to be new before any work is done.
#pragma once

#include <string>
#include <vector>

#include "gis/options.hpp"

namespace morlan::gis {

// The result files of the command, in the edge's encoding, in the order they are written.
std::vector<std::string> result_files(const Options& o);
// The names, and beside each GeoTIFF among them GDAL's statistics sidecar, which QGIS and
// GDAL leave and which would show a former map's statistics under a new one.
std::vector<std::string> with_statistics_sidecars(std::vector<std::string> names);
// The console's work files that a run makes on the way (and removes by the end).
std::vector<std::string> work_files(const Options& o);

}  // namespace morlan::gis
