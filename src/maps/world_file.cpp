// The world file of an image: the cell spacing of the mesh and the upper-left grid point.
#include <string>
#include <string_view>

#include "maps/maps.hpp"
#include "runtime/channels.hpp"
#include "runtime/numtext.hpp"

namespace morlan {
namespace {

// A coordinate through "####.########" with every blank taken out.
std::string coordinate_line(double degrees) {
  std::string text = numtext::format(degrees, "####.########");
  std::erase(text, ' ');
  return text;
}

}  // namespace

void WORLD_FILE(const std::string& base_name, double west, double north) {
  TextOutput out(2, base_name + ".tfw");
  // 2.25 seconds of longitude per column, 1.5 seconds of latitude per row running south.
  out.print("0.0006250000");
  out.print("-0.0000000000");
  out.print("0.0000000000");
  out.print("-0.0004166667");
  out.print(coordinate_line(west));
  out.print(coordinate_line(north));
  close_all();
}

}  // namespace morlan
