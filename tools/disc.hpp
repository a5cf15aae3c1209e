// Sample data discs in the layout of the 50 m mesh elevation disc, for the tests, the
// benchmarks and people trying the program without the real disc.
//
// A disc is a folder holding
//   zumei.csv                  the catalogue: "<mesh code>,<sheet name>" CR LF per sheet, the
//                              names in Shift-JIS;
//   data/<4 digits>/<code>.mem one file per sheet: a header record, then 200 data rows from
//                              north to south, each the 6-digit code, a 3-digit row number
//                              (001..200) and 200 five-character values in 0.1 m ("-9999" for
//                              no data) from west to east, CR LF: 1009 characters a row.
//
// The sheets form a rectangle of sheets_ns x sheets_ew sheets whose south-west sheet is
// DiscSpec::south_west. The points of the rectangle are addressed globally: row gr = 0 is the
// southernmost point row and rows count north; column gc = 0 is the westernmost point column
// and columns count east. Row r (1..200, north to south) of the sheet that is i sheets north
// and j sheets east of the south-west one is gr = 200 i + 200 - r, its column c (1..200) is
// gc = 200 j + c - 1. Terrain is computed from these global coordinates, so it runs on
// smoothly across sheet edges.
#pragma once

#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morlan::disc {

inline constexpr int kSheetPoints = 200;                 // rows and columns of a sheet
inline constexpr int kNoData = -9999;                    // the value text of a point without data
inline constexpr int kRowLength = 9 + 5 * kSheetPoints;  // characters of a data row

enum class Terrain {
  hills,  // smooth hills and valleys from the seed, about 0 to 2000 m
  mountains,  // the hills with short steep ridges and valleys on them
  flat,   // flat_elevation everywhere
  pit,    // a bowl, lowest at the centre of the rectangle (50 m there, 850 m at the corners)
  peak,   // a dome, highest at the centre of the rectangle (1550 m there, 50 m at the corners)
  // Fractal mountains and lowlands cut by winding valleys, 0 to 2500 m. Computed from the
  // point's place in the whole mesh, so a sheet has the same values in every rectangle that
  // holds it. With sea, the land sinks under it over a band west of the sea columns, and the
  // points it drowns hold -9999 too: a ragged coast of bays and headlands.
  relief,
};

struct DiscSpec {
  std::string south_west = "533946";  // mesh code of the south-west sheet
  int sheets_ns = 1, sheets_ew = 1;   // rectangle of sheets
  Terrain terrain = Terrain::hills;
  unsigned seed = 1;              // drives the hills and the places of the holes
  double flat_elevation = 100.0;  // metres, for flat
  // Sea: the easternmost round(sea_fraction x columns) point columns of the rectangle hold
  // -9999, a straight coastline running north-south (relief drowns more, see there). 0..1.
  double sea_fraction = 0.0;
  // Scattered single -9999 points on land, placed from the seed; no two holes touch, not even
  // diagonally. At most one hole per 16 land points.
  int holes = 0;
  // When set, replaces the terrain: takes the global row and column and returns the value in
  // 0.1 m (-9999..99999; -9999 for no data). Sea and holes still apply on top of it.
  std::function<int(int gr, int gc)> values;

  // Damaged discs, for the tests. Each names a sheet of the rectangle, or is empty.
  std::string short_sheet;      // this sheet file holds only short_records records in all
  int short_records = 100;      // header included: 100 means the header and 99 data rows; 0..200
  std::string missing_sheet;    // named in the catalogue, no file (a stale one is removed)
  bool heading_record = false;  // a first catalogue record "コード,名称" (in Shift-JIS)
  std::string twice_sheet;      // named twice: once in its place, once more at the end
  bool upper_case = false;      // ZUMEI.CSV, DATA/5339/533946.MEM
};

// Writes the disc into dir, creating dir and its folders when needed and replacing files that
// exist. Throws std::invalid_argument for a DiscSpec that cannot be written (a bad mesh code, a
// rectangle outside the code range, a value out of range, a damaged sheet outside the
// rectangle) and std::runtime_error when a file cannot be written.
void write_disc(const std::filesystem::path& dir, const DiscSpec& layout);

// The value written for global point (gr, gc) of the rectangle, in 0.1 m or -9999.
// Throws std::out_of_range outside the rectangle.
int value_at(const DiscSpec& layout, int gr, int gc);
// Every value of the rectangle at once, row gr at [gr * columns, (gr + 1) * columns).
std::vector<int> all_values(const DiscSpec& layout);

// The mesh code dn sheets north (negative: south) and de sheets east (negative: west) of
// code, across primary mesh edges: north of row digit 7 is row digit 0 of the next latitude
// code, east of column digit 7 is column digit 0 of the next longitude code. Throws
// std::invalid_argument for a malformed code, std::out_of_range when the result leaves the
// two-digit codes.
std::string neighbour(std::string_view code, int dn, int de);

// The sheets of the rectangle in catalogue order: rows of sheets from south to north, west to
// east within a row (within one primary mesh this is the order of the codes). The damaged
// cases add their records to the catalogue but not to this list. Throws
// std::invalid_argument for a rectangle that write_disc refuses.
std::vector<std::string> sheet_codes(const DiscSpec& layout);

// Where the files go, for the case chosen.
std::filesystem::path catalogue_path(const std::filesystem::path& dir, bool upper_case = false);
std::filesystem::path sheet_path(const std::filesystem::path& dir, std::string_view code,
                                 bool upper_case = false);

// The UTF-8 name the catalogue gives the sheet with this index in catalogue order; written in
// Shift-JIS. Some names hold characters whose second Shift-JIS byte is 5C hex (表, ソ, 能); the
// first sheet's name always does.
std::string sheet_name_utf8(std::string_view code, int index);

// A window that takes in every point of the rectangle and no point of a sheet around it, as
// the operator types it in the dialogue: ymax a little north of the northern row, ymin half a
// step south of the southernmost row, xmax the east edge (excluded by the extraction), xmin
// the west edge.
struct Window {
  std::string ymax, ymin, xmax, xmin;
  // The four answers, one a line ("\n" each), in the order of the dialogue.
  std::string lines() const;
};
Window covering_window(const DiscSpec& layout);

// The terrain of a layout as a field over the plane of its rectangle, between the points too,
// so that elevation files on finer lattices over the same place show the ground of the disc.
// Places are fractional global rows gr and columns gc: 0.5 lies halfway between two points.
class Ground {
 public:
  // The terrain, seed and flat_elevation of layout over its rectangle (not its values, sea or
  // holes), answering for the given columns. With relief and a finite sea_line (a fractional
  // column), the land sinks under a sea from sea_line east as it does on a disc with sea.
  // Throws std::invalid_argument for a rectangle that write_disc refuses.
  Ground(const DiscSpec& layout, std::vector<double> columns,
         double sea_line = std::numeric_limits<double>::infinity());
  ~Ground();
  Ground(const Ground&) = delete;
  Ground& operator=(const Ground&) = delete;

  std::size_t columns() const;
  // Metres at row gr for each column, as the disc has them before it rounds them to 0.1 m:
  // 0 to 9999.9 (relief to 2500), NaN where the sea drowns the land. Safe from many threads.
  void row(double gr, double* metres) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morlan::disc
