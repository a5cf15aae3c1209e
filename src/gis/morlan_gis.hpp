// morlan-gis: the openness maps of the console session, run from a command line and placed
// for a GIS. The program's main calls this and returns what it returns.
#pragma once

namespace morlan::gis {

// 0 done, 1 the run failed, 2 a bad command line, 130 interrupted.
int morlan_gis_main(int argc, char** argv);

}  // namespace morlan::gis
