// One elevation sheet of today's models (FG-GML, JPGIS 2.x) read from its XML as it arrives:
// the header elements through libxml2's streaming parser, the records through the strict
// record scanner. A document that is not an elevation sheet (metadata) is told apart from
// a damaged one.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dem/mesh.hpp"

namespace morlan::dem {

enum class SheetDatum { jgd2000, jgd2011 };

struct DemSheet {
  std::string mesh;
  MeshPlace place;
  SheetDatum datum = SheetDatum::jgd2011;
  // rows x cols heights, the north row first, no_height where a cell has none.
  std::vector<float> heights;
  bool any_height = false;
};

struct SheetOptions {
  std::optional<float> sea_level;  // the height of the sea; none: the sea has no data
  // Whether a sheet of this place is wanted at all: one that is not is left unread.
  std::function<bool(const MeshPlace&)> wanted;
};

enum class SheetOutcome {
  sheet,          // read whole
  not_elevation,  // well-formed XML, but no elevation sheet
  not_wanted,     // a sheet of a place not wanted, left unread
};

class SheetReader {
 public:
  // where names the file (and zip entry) in messages.
  SheetReader(std::string where, SheetOptions options);
  ~SheetReader();
  SheetReader(const SheetReader&) = delete;
  SheetReader& operator=(const SheetReader&) = delete;

  // The next bytes of the document. False when no more are needed (the sheet is not
  // wanted); throws FileError(where, why) for damage.
  bool feed(const char* data, std::size_t size);
  // The end of the document: the sheet, or why there is none; throws FileError for damage
  // (the document cut short among them).
  SheetOutcome finish(DemSheet& out);

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// Reads a whole document held in memory.
SheetOutcome read_sheet(const std::string& where, const char* data, std::size_t size,
                        const SheetOptions& options, DemSheet& out);

// Once, on the main thread, before any reader starts: libxml2's tables, and Shift_JIS read as
// the Windows code page that the files' Shift_JIS really is.
void start_xml();

}  // namespace morlan::dem
