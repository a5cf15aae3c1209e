// The elevations of an area of the disc: every sheet that meets the window is read and its
// points of the window are kept, a block of 200 x 200 singles a sheet.
#pragma once

#include <filesystem>
#include <functional>

#include "extraction/dialogue.hpp"
#include "gis/block_store.hpp"

namespace morlan::gis {

class SheetStore : public BlockStore {
 public:
  // Reads the catalogue and the sheets of the window into file, a new file; progress gets
  // the sheets read and their number. No point with data leaves the store empty. The
  // extent's latitudes are those the console run's range check reads.
  SheetStore(const RunParameters& window, const std::filesystem::path& file,
             const std::function<void(std::size_t, std::size_t)>& progress);
};

}  // namespace morlan::gis
