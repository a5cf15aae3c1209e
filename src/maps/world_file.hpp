// The world file of a map: the mesh steps and the upper-left point, written as a run writes
// it and read back.
#pragma once

#include <filesystem>
#include <string>

namespace morlan {

// <base_name>.tfw: 2.25 seconds of longitude per column, 1.5 seconds of latitude per row
// running south, then the upper-left point (the westernmost and northernmost).
void WORLD_FILE(const std::string& base_name, double west, double north);

// The six numbers of a world file, in its line order.
struct WorldFile {
  double x_size = 0, rotation_y = 0, rotation_x = 0, y_size = 0, x_centre = 0, y_centre = 0;
};
// Reads a world file of six numeric lines (the closing byte of our text files allowed); a
// FileError (maps/read_back.hpp) when it is missing or damaged.
WorldFile read_world_file(const std::filesystem::path& path);

}  // namespace morlan
