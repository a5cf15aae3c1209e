#include <malloc.h>

#include "gis/morlan_gis.hpp"

int main(int argc, char** argv) {
  // One heap for all threads, as in the console program: the phases hand buffers across them.
  mallopt(M_ARENA_MAX, 1);
  return morlan::gis::morlan_gis_main(argc, argv);
}
