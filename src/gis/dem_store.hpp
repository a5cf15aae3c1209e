// The elevations of an area from today's elevation models (the 5 m and 10 m sheets in
// FG-GML), read as downloaded: every sheet is read once, in parallel, into the blocks of the
// area's work file. Where an area holds both products the area is on the 5 m lattice and a
// cell without 5 m data takes the 10 m value of the cell that contains it.
#pragma once

#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "gis/block_store.hpp"
#include "gis/geo.hpp"

namespace morlan::gis {

struct DemChoice {
  std::vector<std::string> paths;  // files, zips, folders
  // The window, degrees; without one every sheet given.
  double north = std::numeric_limits<double>::infinity(), south = -north;
  double east = north, west = -north;
  std::optional<float> sea_level;  // none: the sea has no data
  bool fill = true;                // 10 m values in the 5 m cells without data
  std::optional<Datum> datum;      // the datum to label the result with
};

class DemStore : public BlockStore {
 public:
  // Reads the sheets of choice into file, a new file; zips inside zips are copied into
  // scratch for the time of the reading. progress gets the documents read and their number,
  // note a line for each thing passed over. Throws FileError naming the file (and entry) for
  // damage, for two files of one mesh with other data, and for sheets of both datums without
  // a datum chosen. No cell with data leaves the store empty.
  DemStore(const DemChoice& choice, const std::filesystem::path& file,
           const std::filesystem::path& scratch,
           const std::function<void(std::size_t, std::size_t)>& progress,
           const std::function<void(const std::string&)>& note);

  Datum datum() const { return datum_; }
  // What was read, in words: the sheets of each product and which were used.
  const std::string& summary() const { return summary_; }

 private:
  Datum datum_ = Datum::jgd2011;
  std::string summary_;
};

}  // namespace morlan::gis
