// Sample elevation files in the layout of the base-map digital elevation model as downloaded
// today: FG-GML (XML), one file per tertiary mesh for the 5 m products and per secondary mesh
// for the 10 m ones, straight in a folder, in one zip per secondary mesh, or those zips in one
// more zip, with the damage real downloads show on demand. For the tests and benchmarks of
// the reader, and for people trying the program without a download.
//
// A file holds one sheet: a grid of cols x rows cells (225 x 150 for 5 m, 1125 x 750 for
// 10 m), cell (x, y) x columns east of the sheet's west edge and y rows south of its north
// edge, and one record "label,value" per line for the cells from its start point on, west to
// east along a row and rows north to south ("+x-y"). The value is metres with two decimals
// ("145.30"), "-9999." for no data.
//
// Cells are addressed globally on the product's lattice: cell (m, n) spans latitudes
// m/k .. (m+1)/k and longitudes n/k .. (n+1)/k degrees, k = cells_per_degree. Terrain comes
// from the sample disc's terrain kinds laid over the same place (morlan::disc::Ground), so a
// disc, a 10 m and a 5 m rectangle of the same meshes show the same ground.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "disc.hpp"

namespace morlan::dem {

using disc::Terrain;

enum class Product { dem5a, dem5b, dem5c, dem10a, dem10b };
bool is_5m(Product);                // 5 m products: one file per tertiary mesh
const char* product_name(Product);  // "DEM5A", ... as in file names
// The product's lattice: cells per degree, 18000 (0.2") for 5 m, 9000 (0.4") for 10 m.
int cells_per_degree(Product);
// The grid of one sheet: 225 x 150 cells for 5 m, 1125 x 750 for 10 m.
int sheet_columns(Product);
int sheet_rows(Product);

// A secondary mesh "PPQQRS" has its south-west corner at latitude PP/1.5 + R/12 degrees and
// longitude QQ + 100 + S/8 degrees; tertiary digits T,U add T*30" of latitude and U*45" of
// longitude.

enum class Packing {
  files,  // the XML files straight into the folder
  // One zip per secondary mesh (zip_file_name): the mesh's elevation files (up to 100
  // tertiary ones for 5 m, one for 10 m) and a metadata entry (meta_entry_name), an XML that
  // is not an elevation file. A secondary mesh with no file to hold gets no zip.
  zips,
  // Those zips stored in one outer zip, kPackName, as a download of many meshes comes.
  zip_of_zips,
};
inline constexpr const char* kPackName = "PackDLMap.zip";

// Damage on demand, each aimed at one sheet written (mesh: 8 digits for 5 m, 6 for 10 m).
// Fields that a kind does not name are ignored. At most one fault of a kind a sheet; kinds
// combine, applied in the order: which records (start_point, short_records, extra_records),
// their text and the header (bad_record, bad_grid, envelope_off, srs_spacing), the encoding,
// then the bytes (cut_short, not_xml). duplicate copies the finished sheet; bomb adds an entry.
//
// cell_value and all_cells follow start_point and short_records (a sheet that really starts
// late or ends early); every other kind leaves them as they are for the whole sheet.
struct Fault {
  enum class Kind {
    not_xml,        // the file holds text instead: `text`, default "This is not an XML file.\n"
    cut_short,      // the file ends after `bytes` bytes; -1 (default): half way through the
                    // records of the tuple list; must be less than the file's size
    extra_records,  // the records run to the end of the grid and `records` more follow
                    // (default 10), each "地表面,100.00"
    short_records,  // the sheet ends `records` records early (default 100; all of them at
                    // most): a legitimate short sheet, whose cells then have no data
    start_point,    // startPoint forced to (x, y), the records from there to the sheet's end
                    // (its last cell with data when trimmed; none when that lies before)
    bad_grid,       // GridEnvelope high `text`; default one row too many, "224 150" or
                    // "1124 750"
    envelope_off,   // envelope corners moved `north` and `east` cells off the sheet's mesh
                    // (both 0: one cell east)
    bad_record,     // record `records` (from 0; -1, the default: the middle one) written as
                    // `text` (default "地表面,12.3x"; e.g. "地表面145.3", "山,12.00")
    duplicate,      // the sheet written a second time beside itself under the file name
                    // `text` (default: its own name with the date 20170401); with `different`,
                    // the copy's first record with data is 1 m higher
    bomb,           // zips only: an extra entry `text` (default: the sheet's own name with the
                    // date 20991231) in the sheet's zip, `bytes` spaces (default 200 000 000,
                    // deflating to about 200 KB); with `lies`, the sizes its local and central
                    // headers declare are patched to 1024 after writing
    srs_spacing,    // srsName written as `text`; default the datum's name with a space either
                    // side, " fguuid:jgd2011.bl " (any srsName can be given this way)
  };
  // Every member has an initializer, for designated initializers without warnings:
  // Fault{.kind = Fault::Kind::bomb, .mesh = "53394600", .lies = true}.
  Kind kind = Kind::not_xml;
  std::string mesh = {};
  std::string text = {};    // UTF-8, converted with the sheet when it is in Shift_JIS
  long long bytes = -1;     // cut_short, bomb
  long long records = -1;   // extra_records, short_records, bad_record
  int x = 0, y = 0;         // start_point
  int north = 0, east = 0;  // envelope_off
  bool different = false;   // duplicate
  bool lies = false;        // bomb
};

struct DemSpec {
  std::string south_west = "533946";  // secondary mesh code of the south-west secondary mesh
  int meshes_ns = 1, meshes_ew = 1;   // rectangle of secondary meshes
  Product product = Product::dem5a;
  Terrain terrain = Terrain::relief;  // the disc's terrain kinds
  unsigned seed = 1;
  double flat_elevation = 100.0;
  // When set, replaces the terrain: metres at the cell centre (latitude, longitude in
  // degrees); NaN, or anything that rounds to -9999.00, for no data; otherwise within
  // -9999 .. 99999.99. Called from several threads at once.
  std::function<double(double lat, double lon)> values = {};
  // Sea: the easternmost round(sea_fraction x columns) cell columns of the rectangle are sea,
  // 海水面 with -9999.; relief drowns more, sinking towards it as on the disc. 0..1.
  double sea_fraction = 0.0;
  // Datum of every sheet: "jgd2011" (srsName "fguuid:jgd2011.bl"), "jgd2000" or "jgd2024";
  // datum_of, when set, gives it per sheet (by mesh code), e.g. to mix datums in a download.
  std::string datum = "jgd2011";
  std::function<std::string(const std::string& mesh)> datum_of = {};
  bool shift_jis = false;  // every file in Shift_JIS (CP932), declared encoding="Shift_JIS"
  // Leading and trailing cells without data are left out: the start point is the first cell
  // with data and the sheet ends after the last one (real coastal sheets start late and end
  // early). A sheet with no data at all then has no records, start point "0 0".
  bool trim = true;
  bool skip_empty = true;  // a sheet with no data at all is not written (coasts)
  Packing packing = Packing::files;
  bool new_zip_names = false;  // FG-GML-533946-DEM5A-20251208.zip, not FG-GML-5339-46-DEM5A.zip
  bool lower_case_product = false;    // "dem10b" in the names of files and zips
  std::string date = "20161001";      // the date in file names; lfSpanFr and devDate from it
  std::string zip_date = "20251208";  // in the new zip names
  // The label of a cell with data (default 地表面), to use every label: 地表面 表層面 海水面
  // 内水面 データなし その他 海水底面 内水底面. Called from several threads at once.
  std::function<std::string(long long m, long long n)> label_of = {};
  // The label of a cell without data (default 海水面 for the sea and what relief drowns,
  // データなし for the rest), e.g. 内水面. Called from several threads at once.
  std::function<std::string(long long m, long long n)> no_data_label_of = {};
  std::vector<Fault> faults = {};
};

// Writes the files (per packing) into dir (created if needed, files of the same names
// replaced) and returns the paths written at its top: the XML files (sheets in sheet_meshes
// order, each duplicate after its sheet), the zips (secondary meshes south to north, west to
// east in a row) or the one outer zip. Throws std::invalid_argument for a layout it cannot
// write (a bad code or rectangle, values out of range, a label without a Shift_JIS form, a
// fault that names no sheet written or does not fit it) and std::runtime_error when a file
// cannot be written.
std::vector<std::filesystem::path> write_dem(const std::filesystem::path& dir,
                                             const DemSpec& layout);

// The value of global cell (m, n) as the reader must see it: the metres of the text written
// (145.3f for "145.30", as std::from_chars to float reads the text), or NaN for a cell that
// has no data (no record, -9999., sea). Throws std::out_of_range outside the rectangle and
// std::invalid_argument for a layout that write_dem refuses. Builds the terrain for each call:
// all_cells or sheet_cells for many cells.
float cell_value(const DemSpec& layout, long long m, long long n);
// Cells of a rectangle of the lattice, rows north to south, west to east within a row: cell
// (m_north - i, n_west + j) at v[i * cols + j].
struct Cells {
  long long m_north, n_west;
  int rows, cols;
  std::vector<float> v;
};
// Every cell of the rectangle, as cell_value gives them.
Cells all_cells(const DemSpec& layout);
// The cells of one sheet's grid (whether written or not), as cell_value gives them: v in the
// order of its records, index y * cols + x.
Cells sheet_cells(const DemSpec& layout, const std::string& mesh);

// The mesh codes of the sheets written (8 digits for 5 m, 6 for 10 m): secondary meshes south
// to north, west to east in a row, and within a 5 m secondary mesh its tertiary codes in
// order. Computes the terrain when skip_empty is set, to know the empty sheets.
std::vector<std::string> sheet_meshes(const DemSpec& layout);
// FG-GML-5339-46-00-DEM5A-20161001.xml, FG-GML-5339-46-DEM10B-20161001.xml.
std::string sheet_file_name(const DemSpec& layout, const std::string& mesh);
// The bytes of a sheet's file as write_dem writes them, its faults applied (but for
// duplicate, a second file, and bomb, an entry of the zip).
std::string sheet_bytes(const DemSpec& layout, const std::string& mesh);
// The zip of a secondary mesh (6 digits) and its metadata entry: FG-GML-5339-46-DEM5A.zip
// and FG-GML-5339-46-DEM5A-meta.xml, or FG-GML-533946-DEM5A-20251208.zip and
// FG-GML-533946-DEM5A-20251208-meta.xml.
std::string zip_file_name(const DemSpec& layout, const std::string& secondary_mesh);
std::string meta_entry_name(const DemSpec& layout, const std::string& secondary_mesh);

// The outer edges of the rectangle in degrees: a window that takes in the centre of every
// cell of the rectangle and of no cell around it, whether its limits are taken or not.
struct Window {
  double north, south, east, west;
};
Window covering_window(const DemSpec& layout);
// A coordinate as the files print it: 9 decimals, trailing zeros dropped (35.666666667, 139.75).
std::string degrees_text(double deg);

}  // namespace morlan::dem
