// The elevation-file generator: the text of a sheet against the cells it claims, the ground
// against the disc's, the zips and their entries, Shift_JIS, and the faults it writes on demand.
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "dem.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;
using morlan::dem::DemSpec;
using morlan::dem::Fault;
using morlan::dem::Packing;
using morlan::dem::Product;
using morlan::dem::Terrain;

namespace {

// Splits at each newline. A final newline adds no empty line, but text after the last one is kept:
// "a\nb\n" gives a and b, while "a\n  " gives a and two spaces, which parse relies on to spot the
// closing tag's indentation.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = s.find('\n', at)) != std::string::npos; at = nl + 1) {
    out.push_back(s.substr(at, nl - at));
  }
  if (at < s.size()) out.push_back(s.substr(at));
  return out;
}

// Returns the text between the first open and the first close after it. When either is absent it
// records a test failure and returns an empty string rather than stopping, so the caller's later
// comparisons still run and fail in their own right.
std::string between(const std::string& s, const std::string& open, const std::string& close) {
  const std::size_t a = s.find(open);
  const std::size_t b = a == std::string::npos ? a : s.find(close, a + open.size());
  if (b == std::string::npos) {
    ADD_FAILURE() << "no " << open << "..." << close;
    return {};
  }
  return s.substr(a + open.size(), b - a - open.size());
}

// The fields stay as text, not numbers, so the tests compare the exact spelling in the file:
// decimals, dropped trailing zeros and spacing included.
struct Sheet {
  std::string mesh, type, lower, upper, high, srs, rule, start;
  std::vector<std::string> records;
};

Sheet parse(const std::string& xml) {
  Sheet s;
  s.mesh = between(xml, "<mesh>", "</mesh>");
  s.type = between(xml, "<type>", "</type>");
  s.lower = between(xml, "<gml:lowerCorner>", "</gml:lowerCorner>");
  s.upper = between(xml, "<gml:upperCorner>", "</gml:upperCorner>");
  s.high = between(xml, "<gml:high>", "</gml:high>");
  s.srs = between(xml, "srsName=\"", "\"");
  s.rule = between(xml, "<gml:sequenceRule order=\"", "\">Linear</gml:sequenceRule>");
  s.start = between(xml, "<gml:startPoint>", "</gml:startPoint>");
  // The newline is part of the opening mark, so the first record begins on its own line and no
  // empty first record is counted.
  const std::string list = between(xml, "<gml:tupleList>\n", "</gml:tupleList>");
  s.records = lines(list);
  // The closing tag's indentation follows the last record.
  if (!s.records.empty() && s.records.back().find_first_not_of(' ') == std::string::npos) {
    s.records.pop_back();
  }
  return s;
}

// The whole text must be one number. If nothing parses, v keeps its NaN, which compares unequal to
// everything, so a bad record also fails the caller's equality check.
float number(const std::string& text) {
  float v = std::numeric_limits<float>::quiet_NaN();
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  EXPECT_TRUE(ec == std::errc() && end == text.data() + text.size()) << text;
  return v;
}

// A coast across every sheet: data on a diagonal band of each sheet's grid (x + 2y within
// [lo, hi]), so a sheet starts late in a row and ends early in its last row; metres that
// rise to the east and fall to the south, below 0 in the south-west.
struct Band {
  // For a 5 m sheet (225 x 150) band_of gives lo 300 and hi 480. Row 38 is the first with data, at
  // x = 224 alone (224 + 76 = 300); the last row, 149, has data from x = 2 to 182. The sheet
  // therefore starts at cell "224 38" and stops 42 cells before the end of its grid.
  int cols, rows, lo, hi;
  bool data(int x, int y) const { return x + 2 * y >= lo && x + 2 * y <= hi; }
  static double metres(int x, int y) { return 12.5 + 0.37 * x - 0.19 * y; }
};

Band band_of(Product p) {
  const int cols = morlan::dem::sheet_columns(p), rows = morlan::dem::sheet_rows(p);
  return {cols, rows, 2 * rows, 2 * rows + 4 * cols / 5};
}

// Makes each sheet of the layout carry the same band. k and b are captured by value because the
// function is stored in the spec and called after this one has returned.
DemSpec coastal(Product p, const std::string& south_west) {
  DemSpec s;
  s.product = p;
  s.south_west = south_west;
  const int k = morlan::dem::cells_per_degree(p);
  const Band b = band_of(p);
  // Sheets lie on multiples of their size on the lattice.
  s.values = [k, b](double lat, double lon) {
    const auto m = static_cast<long long>(std::floor(lat * k));
    const auto n = static_cast<long long>(std::floor(lon * k));
    // m counts northward and y southward, so the southernmost row of a sheet, m % rows == 0, is y
    // = rows - 1. The remainders give a position within the sheet only because sheets start at
    // multiples of their own size.
    const int x = static_cast<int>(n % b.cols), y = b.rows - 1 - static_cast<int>(m % b.rows);
    return b.data(x, y) ? Band::metres(x, y) : std::nan("");
  };
  return s;
}

// Differing lines of two texts with as many lines.
struct Diff {
  // The index counts from 0, over the lines of the whole text and not over the records.
  std::size_t line;
  std::string was, now;
};
std::vector<Diff> diff_lines(const std::string& a, const std::string& b) {
  const std::vector<std::string> la = lines(a), lb = lines(b);
  // A different number of lines is a failure but does not stop the comparison; the lines both
  // texts have are still paired by position. An inserted line would thus show up as many
  // differences after it.
  EXPECT_EQ(la.size(), lb.size());
  std::vector<Diff> d;
  for (std::size_t i = 0; i < std::min(la.size(), lb.size()); ++i) {
    if (la[i] != lb[i]) d.push_back({i, la[i], lb[i]});
  }
  return d;
}

struct ZipEntry {
  // What the zip's headers state, kept apart from the bytes actually read: for an entry that lies
  // about its size the two disagree.
  std::uint64_t declared = 0, compressed = 0;
  std::uint32_t crc = 0;
  std::string bytes;
};

// Every entry of a zip held in memory, opened with the local and central headers checked
// against each other.
std::map<std::string, ZipEntry> unzip(const std::string& zip) {
  std::map<std::string, ZipEntry> out;
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves the buffer owned by the caller. libzip reads from it without copying, so the
  // string has to outlive the archive, which is closed before this function returns.
  zip_source_t* src = zip_source_buffer_create(zip.data(), zip.size(), 0, &err);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr;
  if (!za) {
    ADD_FAILURE() << "not a zip: " << zip_error_strerror(&err);
    // A failed open leaves the source with the caller, to be freed here. After a successful open
    // the archive owns it and zip_close releases it.
    if (src) zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    ZipEntry& e = out[st.name];
    e.declared = st.size, e.compressed = st.comp_size, e.crc = st.crc;
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    char buf[1 << 16];
    // An error ends the loop just as the end of the entry does, so bytes may be incomplete without
    // a failure here. That matters for an entry with a false size, which the zip test judges by
    // its header fields and not by its bytes.
    for (zip_int64_t n; f && (n = zip_fread(f, buf, sizeof buf)) > 0;)
      e.bytes.append(buf, static_cast<std::size_t>(n));
    if (f) zip_fclose(f);
  }
  zip_close(za);
  return out;
}

// The map keeps its keys sorted, so the names come out in byte order whatever their order in the
// zip. A list to compare them with has to be sorted too.
std::vector<std::string> names_of(const std::map<std::string, ZipEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& [name, e] : entries) out.push_back(name);
  return out;
}

std::string from_cp932(const std::string& sjis) {
  iconv_t cd = iconv_open("UTF-8", "CP932");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // Twice the input is room enough for this text: ASCII stays one byte and a two-byte character of
  // the labels becomes three, as 地表面 goes from 6 bytes to 9. Too little room would make iconv
  // return -1, which is reported below.
  std::string out(sjis.size() * 2, '\0');
  // iconv's signature wants a non-const pointer, but it moves the pointer and does not write to
  // the input.
  char* src = const_cast<char*>(sjis.data());
  std::size_t left = sjis.size(), room = out.size();
  char* dst = out.data();
  EXPECT_NE(iconv(cd, &src, &left, &dst, &room), static_cast<std::size_t>(-1)) << "not CP932";
  iconv_close(cd);
  // iconv lowers room by what it wrote, so the size less the rest is the length of the result.
  out.resize(out.size() - room);
  return out;
}

// The tests pick from these with % 8, so that divisor has to follow the number of labels.
const char* const kLabels[] = {"地表面",     "表層面", "海水面",   "内水面",
                               "データなし", "その他", "海水底面", "内水底面"};

}  // namespace

// A sheet's header says where it lies and how its records run, and the records hold the
// values of its cells from the first cell with data to the last, as cell_value gives them.
TEST(DemTool, SheetHeaderAndRecordsMatchTheCells) {
  struct Case {
    Product product;
    std::string mesh, type, lower, upper, high;
  };
  // Mesh 53394657 traced: 533946 begins at 35 deg 40' N, 139 deg 45' E; tertiary row 5 adds 5 x
  // 30" and column 7 adds 7 x 45", giving 35.708333333 and 139.8375. The upper corner is one more
  // 30" and 45" on. The high text holds the last column and row, counted from 0, hence 224 149 for
  // 225 x 150.
  const Case cases[] = {
      {Product::dem5a, "53394657", "5mメッシュ（標高）", "35.708333333 139.8375",
       "35.716666667 139.85", "224 149"},
      {Product::dem10b, "533946", "10mメッシュ（標高）", "35.666666667 139.75", "35.75 139.875",
       "1124 749"},
      {Product::dem10a, "544007", "10mメッシュ（標高）", "36 140.875", "36.083333333 141",
       "1124 749"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mesh);
    const DemSpec layout = coastal(c.product, c.mesh.substr(0, 6));
    const Band b = band_of(c.product);
    // Index of the first and last data cells, counted along the rows from the north-west corner.
    // For 5 m these are 38 * 225 + 224 = 8774 and 149 * 225 + 182 = 33707, so 24934 records are
    // expected, gaps between them included.
    long long first = -1, last = -1;
    for (int y = 0; y < b.rows; ++y) {
      for (int x = 0; x < b.cols; ++x) {
        if (!b.data(x, y)) continue;
        if (first < 0) first = static_cast<long long>(y) * b.cols + x;
        last = static_cast<long long>(y) * b.cols + x;
      }
    }
    // Guards the test's own layout: with data in the first row, the start point would have row 0
    // and a wrong row calculation could go unnoticed.
    ASSERT_GT(first, b.cols) << "the band should start late";

    morlan::testing::TempDir dir;
    const std::vector<fs::path> written = morlan::dem::write_dem(dir.path(), layout);
    const fs::path file = dir.path() / morlan::dem::sheet_file_name(layout, c.mesh);
    EXPECT_NE(std::find(written.begin(), written.end(), file), written.end());
    const std::string xml = morlan::testing::read_file(file);
    // Ties the file on disk to sheet_bytes, which lets the tests below examine a sheet without
    // writing it.
    EXPECT_EQ(xml, morlan::dem::sheet_bytes(layout, c.mesh));

    const Sheet s = parse(xml);
    EXPECT_EQ(s.mesh, c.mesh);
    EXPECT_EQ(s.type, c.type);
    EXPECT_EQ(s.lower, c.lower);
    EXPECT_EQ(s.upper, c.upper);
    EXPECT_EQ(s.high, c.high);
    EXPECT_EQ(s.srs, "fguuid:jgd2011.bl");
    EXPECT_EQ(s.rule, "+x-y");
    // The start point is column then row: index 8774 gives 8774 % 225 = 224 and 8774 / 225 = 38,
    // so "224 38".
    EXPECT_EQ(s.start, std::to_string(first % b.cols) + " " + std::to_string(first / b.cols));
    ASSERT_EQ(s.records.size(), static_cast<std::size_t>(last - first + 1));

    const morlan::dem::Cells cells = morlan::dem::sheet_cells(layout, c.mesh);
    ASSERT_EQ(cells.rows, b.rows);
    ASSERT_EQ(cells.cols, b.cols);
    int mismatches = 0;
    for (long long i = 0; i < static_cast<long long>(cells.v.size()); ++i) {
      const int x = static_cast<int>(i % b.cols), y = static_cast<int>(i / b.cols);
      const float v = cells.v[static_cast<std::size_t>(i)];
      if (i < first || i > last) {
        // A cell before the first record or after the last has no text to compare; it has to be
        // NaN in the cells.
        mismatches += !std::isnan(v);
        continue;
      }
      const std::string& rec = s.records[static_cast<std::size_t>(i - first)];
      const std::size_t comma = rec.find(',');
      const std::string label = rec.substr(0, comma), value = rec.substr(comma + 1);
      if (!b.data(x, y)) {
        // A gap between the first and last data cells still takes up a record. Leaving it out
        // would shift each later height by one cell.
        mismatches += !(label == "データなし" && value == "-9999." && std::isnan(v));
      } else {
        const float seen = number(value);
        // The parsed text must equal the cell exactly, so the cells hold the rounded height and
        // not the raw ground. Two decimals can move a height by 0.005 m; the limit of 0.0051
        // leaves a little for float error.
        mismatches +=
            !(label == "地表面" && seen == v && std::fabs(seen - Band::metres(x, y)) < 0.0051);
      }
      if (mismatches == 1) {
        ADD_FAILURE() << "record " << i - first << " of cell " << x << " " << y << ": " << rec
                      << ", cell " << v;
        // Stepping past 1 keeps later mismatches from printing, as there could be thousands. The
        // total is compared with 0 alone, so the extra count does no harm.
        ++mismatches;
      }
    }
    EXPECT_EQ(mismatches, 0);

    // One cell at a time, on the global lattice.
    const long long y0 = first / b.cols, x0 = first % b.cols;
    // Rows count southward from m_north, so row y0 is subtracted while column x0 is added.
    EXPECT_EQ(morlan::dem::cell_value(layout, cells.m_north - y0, cells.n_west + x0),
              cells.v[static_cast<std::size_t>(first)]);
    // The north-west corner has x + 2y = 0, which is below the band.
    EXPECT_TRUE(std::isnan(morlan::dem::cell_value(layout, cells.m_north, cells.n_west)));
  }
}

// Where a cell centre falls on a point of the disc, both hold the same ground: the disc to
// 0.1 m, the file to 0.01 m.
TEST(DemTool, SameGroundAsTheDisc) {
  // 1.5" is 7.5 cells of 5 m and 3.75 of 10 m; 2.25" is 11.25 and 5.625.
  for (Product product : {Product::dem10b, Product::dem5a}) {
    for (Terrain terrain : {Terrain::relief, Terrain::mountains, Terrain::pit}) {
      SCOPED_TRACE(std::string(morlan::dem::product_name(product)) + " terrain " +
                   std::to_string(static_cast<int>(terrain)));
      DemSpec layout;
      layout.product = product;
      layout.terrain = terrain;
      // Two meshes side by side and seed 5 are set on both generators. The layouts have to agree,
      // or the points compared would lie on different ground.
      layout.meshes_ew = 2;
      layout.seed = 5;
      morlan::disc::DiscSpec disc;
      disc.terrain = terrain;
      disc.sheets_ew = 2;
      disc.seed = 5;
      const morlan::dem::Cells cells = morlan::dem::all_cells(layout);
      const std::vector<int> points = morlan::disc::all_values(disc);
      const bool five = morlan::dem::is_5m(product);
      const int disc_cols = 2 * morlan::disc::kSheetPoints;
      // Disc point (gr, gc) lies 1.5" (gr + 1) north and 2.25" gc east of the south-west
      // corner; a cell centre (i + 1/2) cells north and (j + 1/2) east.
      const double per_row = five ? 7.5 : 3.75, per_col = five ? 11.25 : 5.625;
      int compared = 0, off = 0;
      for (int gr = 0; gr < morlan::disc::kSheetPoints; ++gr) {
        for (int gc = 0; gc < disc_cols; ++gc) {
          const double fi = (gr + 1) * per_row - 0.5, fj = gc * per_col - 0.5;
          // Keeps the disc points that sit exactly on a cell centre. At 5 m, gr = 0 gives 7.5 -
          // 0.5 = 7 and gr = 1 gives 14.5, which is dropped; gc = 2 gives 22.5 - 0.5 = 22. The
          // steps are exact binary fractions, so comparing with floor needs no tolerance.
          if (fi != std::floor(fi) || fj != std::floor(fj) || fj < 0) continue;
          // fi counts rows from the south while the cells are stored north row first, hence the
          // flip.
          const float v =
              cells.v[static_cast<std::size_t>(cells.rows - 1 - static_cast<int>(fi)) * cells.cols +
                      static_cast<std::size_t>(fj)];
          const int tenths = points[static_cast<std::size_t>(gr) * disc_cols + gc];
          ++compared;
          // Written as a negated <= so that a NaN cell counts as off; a plain > would let it pass.
          off += !(std::fabs(v - tenths / 10.0) <= 0.0501);
        }
      }
      // Without a lower bound, steps that never met a cell centre would compare nothing and the
      // test would pass.
      EXPECT_GT(compared, 1000);
      EXPECT_EQ(off, 0);
    }
  }
}

// A download as zips: one zip per secondary mesh with its sheets (none for all-sea tertiary
// meshes) and a metadata entry, alone or packed in one more zip; bombs declare honest or
// lying sizes for the same data.
TEST(DemTool, ZipsHoldTheSheetsWritten) {
  struct Case {
    Packing packing;
    bool new_names;
    std::string zip_west, zip_east, product;
  };
  const Case cases[] = {
      {Packing::zips, false, "FG-GML-5339-46-DEM5A.zip", "FG-GML-5339-47-DEM5A.zip", "DEM5A"},
      {Packing::zip_of_zips, true, "FG-GML-533946-dem5a-20251208.zip",
       "FG-GML-533947-dem5a-20251208.zip", "dem5a"},
  };
  constexpr long long kBomb = 3'000'000;
  for (const Case& c : cases) {
    // Both packings share the checks below: they first reduce to a map from inner zip name to
    // bytes, whether those zips lay in the folder or inside the outer zip.
    SCOPED_TRACE(c.zip_west);
    DemSpec layout;
    layout.terrain = Terrain::flat;
    layout.meshes_ew = 2;
    layout.sea_fraction = 0.3;  // the last 1350 of 4500 columns: tertiary columns 4..9 of the east
    layout.packing = c.packing;
    layout.new_zip_names = c.new_names;
    layout.lower_case_product = c.new_names;
    // One bomb goes into each zip, the honest one west and the lying one east, so neither can hide
    // the other.
    layout.faults = {{.kind = Fault::Kind::bomb, .mesh = "53394600", .bytes = kBomb},
                     {.kind = Fault::Kind::bomb, .mesh = "53394710", .bytes = kBomb, .lies = true}};

    std::map<std::string, std::vector<std::string>> expected;  // zip name -> entries
    std::vector<std::string> meshes;
    // The sea takes 0.3 x 4500 = 1350 columns, which is 6 tertiary columns of 225. The eastern
    // mesh keeps columns 0 to 3, hence its 4 against 10 in the west.
    for (const auto& [secondary, zip, tertiary_cols] :
         {std::tuple{std::string("533946"), c.zip_west, 10},
          std::tuple{std::string("533947"), c.zip_east, 4}}) {
      std::vector<std::string>& entries = expected[zip];
      for (int t = 0; t < 10; ++t) {
        for (int u = 0; u < tertiary_cols; ++u) {
          // This list keeps mesh by mesh, row by row order, because sheet_meshes is compared with
          // it in order. The entry names are sorted afterwards instead.
          meshes.push_back(secondary + std::to_string(t) + std::to_string(u));
          entries.push_back("FG-GML-5339-" + secondary.substr(4) + "-" + std::to_string(t) +
                            std::to_string(u) + "-" + c.product + "-20161001.xml");
        }
      }
      entries.push_back(zip.substr(0, zip.size() - 4) + "-meta.xml");
    }
    // A bomb is an additional entry under a later date; the real sheet of the same mesh stays in
    // the zip with its own date. The date is also how the loop below tells the two apart.
    expected[c.zip_west].push_back("FG-GML-5339-46-00-" + c.product + "-20991231.xml");
    expected[c.zip_east].push_back("FG-GML-5339-47-10-" + c.product + "-20991231.xml");
    for (auto& [zip, entries] : expected) std::sort(entries.begin(), entries.end());
    ASSERT_EQ(morlan::dem::sheet_meshes(layout), meshes);

    morlan::testing::TempDir dir;
    const std::vector<fs::path> written = morlan::dem::write_dem(dir.path(), layout);
    std::map<std::string, std::string> zips;
    if (c.packing == Packing::zips) {
      EXPECT_EQ(written, (std::vector<fs::path>{dir.path() / c.zip_west, dir.path() / c.zip_east}));
      for (const fs::path& p : written) zips[p.filename().string()] = morlan::testing::read_file(p);
    } else {
      ASSERT_EQ(written, std::vector<fs::path>{dir.path() / "PackDLMap.zip"});
      for (auto& [name, e] : unzip(morlan::testing::read_file(written[0]))) zips[name] = e.bytes;
    }
    ASSERT_EQ(zips.size(), 2u);

    std::map<std::string, ZipEntry> bombs;
    for (const auto& [zip, bytes] : zips) {
      SCOPED_TRACE(zip);
      // Stops before expected[zip] is read, since indexing a map with an unknown name would
      // quietly add an empty list.
      ASSERT_TRUE(expected.count(zip));
      const std::map<std::string, ZipEntry> entries = unzip(bytes);
      EXPECT_EQ(names_of(entries), expected[zip]);
      for (const auto& [name, e] : entries) {
        if (name.find("meta") != std::string::npos) {
          EXPECT_TRUE(e.bytes.starts_with("<?xml")) << name;
          // The metadata is XML too, so what sets it apart from a sheet is the absence of a
          // Dataset element.
          EXPECT_EQ(e.bytes.find("<Dataset"), std::string::npos) << name;
        } else if (name.find("20991231") != std::string::npos) {
          bombs[name] = e;
        } else {
          // Puts the mesh code together from its parts in the name: FG-GML-5339-46-00-... has 5339
          // at 7, 46 at 12 and 00 at 15, giving 53394600.
          const std::string mesh = name.substr(7, 4) + name.substr(12, 2) + name.substr(15, 2);
          EXPECT_EQ(e.bytes, morlan::dem::sheet_bytes(layout, mesh)) << name;
        }
      }
    }
    ASSERT_EQ(bombs.size(), 2u);
    // The bombs are ordered by name and 5339-46-00 sorts before 5339-47-10, so the honest one
    // comes first.
    const ZipEntry& honest = bombs.begin()->second;
    const ZipEntry& lying = std::next(bombs.begin())->second;
    EXPECT_EQ(honest.declared, static_cast<std::uint64_t>(kBomb));
    EXPECT_EQ(lying.declared, 1024u);
    // The same deflated spaces behind both.
    EXPECT_EQ(honest.bytes, std::string(kBomb, ' '));
    EXPECT_EQ(lying.compressed, honest.compressed);
    EXPECT_EQ(lying.crc, honest.crc);
    // At least a hundredfold: the 3,000,000 spaces must take fewer than 30,000 bytes in the zip.
    EXPECT_LT(honest.compressed * 100, static_cast<std::uint64_t>(kBomb));
  }
}

// Shift_JIS files are the UTF-8 ones converted, every label and the declaration too.
TEST(DemTool, ShiftJisRoundTripsToTheSameText) {
  DemSpec layout = coastal(Product::dem5a, "533946");
  // The index moves on by one with each cell eastward, so any eight neighbouring data cells of a
  // row show all eight labels. The loop at the end of the test depends on that.
  layout.label_of = [](long long m, long long n) { return std::string(kLabels[(m * 7 + n) % 8]); };
  layout.no_data_label_of = [](long long, long long) { return std::string("内水面"); };
  const std::string mesh = "53394633";
  const std::string utf8 = morlan::dem::sheet_bytes(layout, mesh);
  layout.shift_jis = true;
  const std::string sjis = morlan::dem::sheet_bytes(layout, mesh);

  const std::string declared = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n";
  ASSERT_TRUE(sjis.starts_with(declared));
  EXPECT_EQ(sjis.find("地表面"), std::string::npos) << "labels left in UTF-8";
  std::string back = from_cp932(sjis);
  // The declaration is ASCII and so has the same length before and after the conversion, which
  // makes the Shift_JIS length right for cutting the converted text. It is the one line meant to
  // differ.
  back.replace(0, declared.size(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  EXPECT_EQ(back, utf8);
  for (const char* label : kLabels) {
    // The newline before and the comma after make this match a whole label at the start of a
    // record and not the same characters elsewhere.
    EXPECT_NE(utf8.find(std::string("\n") + label + ","), std::string::npos) << label;
  }
  EXPECT_NE(utf8.find("\n内水面,-9999.\n"), std::string::npos);
}

// Each fault changes what it claims in the sheet it names and nothing in the next sheet.
TEST(DemTool, FaultsChangeWhatTheyClaim) {
  const DemSpec base = coastal(Product::dem5a, "533946");
  const std::string mesh = "53394600", next = "53394601";
  // The undamaged sheet, its parsed fields and its cells are the reference for the checks below,
  // which compare a faulted sheet with them.
  const std::string clean = morlan::dem::sheet_bytes(base, mesh);
  const Sheet plain = parse(clean);
  const morlan::dem::Cells clean_cells = morlan::dem::sheet_cells(base, mesh);
  const int cols = clean_cells.cols;
  // stoll stops at the space, so the first call reads the column; the second starts at the space,
  // which it skips, and reads the row. "224 38" gives 224 + 225 * 38 = 8774.
  const long long first =
      std::stoll(plain.start) + cols * std::stoll(plain.start.substr(plain.start.find(' ')));

  struct Case {
    const char* name;
    Fault fault;
    std::function<void(const DemSpec&, const std::string&)> check;
  };
  auto one_line = [&](const std::string& now) {
    // The inner function outlives the call that makes it, so it copies now, a parameter of that
    // call. clean belongs to the test and may stay a reference.
    return [&, now](const DemSpec&, const std::string& faulted) {
      const std::vector<Diff> d = diff_lines(clean, faulted);
      ASSERT_EQ(d.size(), 1u);
      EXPECT_NE(d[0].now.find(now), std::string::npos) << d[0].now;
    };
  };
  // A duplicate is a second file and not a change to the sheet's bytes, so this writes the layout
  // to a folder and looks there. The copy has a later date in its name and directly follows the
  // original in the returned list.
  auto copy = [&](const DemSpec& layout, bool different) {
    morlan::testing::TempDir dir;
    const std::vector<fs::path> written = morlan::dem::write_dem(dir.path(), layout);
    const fs::path orig = dir.path() / "FG-GML-5339-46-00-DEM5A-20161001.xml";
    const fs::path dup = dir.path() / "FG-GML-5339-46-00-DEM5A-20170401.xml";
    ASSERT_GE(written.size(), 2u);
    EXPECT_EQ(written[0], orig);
    EXPECT_EQ(written[1], dup);
    EXPECT_EQ(morlan::testing::read_file(orig), clean);
    const std::vector<Diff> d = diff_lines(clean, morlan::testing::read_file(dup));
    ASSERT_EQ(d.size(), different ? 1u : 0u);
    if (different) {
      const std::vector<std::string> cl = lines(clean);
      const auto list = std::find_if(cl.begin(), cl.end(), [](const std::string& l) {
        return l.find("<gml:tupleList>") != std::string::npos;
      });
      // The record after the line that opens the list is the first one, so the altered copy must
      // differ there and nowhere else.
      EXPECT_EQ(d[0].line, static_cast<std::size_t>(list - cl.begin()) + 1)
          << "not the first record";
      const std::string was = d[0].was.substr(d[0].was.find(',') + 1),
                        now = d[0].now.substr(d[0].now.find(',') + 1);
      EXPECT_NEAR(number(now) - number(was), 1.0, 1e-4);
    }
  };
  const std::vector<Case> cases = {
      {"not_xml",
       {.kind = Fault::Kind::not_xml, .mesh = mesh, .text = std::string("\x89PNG\r\n\0junk", 11)},
       [](const DemSpec&, const std::string& f) {
         // The length is given because the text has a zero byte after the sixth; without it the
         // string would end there.
         EXPECT_EQ(f, std::string("\x89PNG\r\n\0junk", 11));
       }},
      {"cut_short in the records",
       {.kind = Fault::Kind::cut_short, .mesh = mesh},
       [&](const DemSpec&, const std::string& f) {
         EXPECT_TRUE(clean.starts_with(f));
         // 16 is the length of the opening tag with its newline, so the cut falls after the
         // records begin and, by the next check, before they end.
         EXPECT_GT(f.size(), clean.find("<gml:tupleList>\n") + 16);
         EXPECT_LT(f.size(), clean.find("</gml:tupleList>"));
       }},
      {"cut_short at 100",
       {.kind = Fault::Kind::cut_short, .mesh = mesh, .bytes = 100},
       [&](const DemSpec&, const std::string& f) { EXPECT_EQ(f, clean.substr(0, 100)); }},
      {"bad_grid",
       {.kind = Fault::Kind::bad_grid, .mesh = mesh},
       one_line("<gml:high>224 150</gml:high>")},
      {"srs_spacing",
       {.kind = Fault::Kind::srs_spacing, .mesh = mesh},
       one_line("srsName=\" fguuid:jgd2011.bl \"")},
      {"bad_record",
       {.kind = Fault::Kind::bad_record, .mesh = mesh, .text = "山,12.00", .records = 4},
       [&](const DemSpec&, const std::string& f) {
         const std::vector<Diff> d = diff_lines(clean, f);
         ASSERT_EQ(d.size(), 1u);
         EXPECT_EQ(d[0].now, "山,12.00");
         // The record number counts from 0: 4 replaces the fifth record, label and value together.
         EXPECT_EQ(d[0].was, plain.records[4]);
       }},
      {"envelope_off",
       {.kind = Fault::Kind::envelope_off, .mesh = mesh, .north = 2, .east = -3},
       [&](const DemSpec&, const std::string& f) {
         const std::vector<Diff> d = diff_lines(clean, f);
         ASSERT_EQ(d.size(), 2u);
         // The shift is in cells: 2 north is 2/18000 = 0.000111111 degree, added to 35.666666667,
         // and 3 west takes 0.000166667 from 139.75. Both corners move alike, so the sheet keeps
         // its size while its mesh code no longer fits its place.
         EXPECT_EQ(parse(f).lower, "35.666777778 139.749833333");
         EXPECT_EQ(parse(f).upper, "35.675111111 139.762333333");
       }},
      {"extra_records",
       {.kind = Fault::Kind::extra_records, .mesh = mesh, .records = 3},
       [&](const DemSpec&, const std::string& f) {
         const Sheet s = parse(f);
         // The records first run on to the end of the grid and then pass it: 33750 - 8774 + 3 =
         // 24979. After the 24934 genuine ones come 42 without data for the cells up to the end,
         // then the 3 that have no cell.
         ASSERT_EQ(s.records.size(), static_cast<std::size_t>(clean_cells.v.size() - first + 3));
         EXPECT_TRUE(std::equal(plain.records.begin(), plain.records.end(), s.records.begin()));
         for (std::size_t i = plain.records.size(); i + 3 < s.records.size(); ++i) {
           EXPECT_EQ(s.records[i], "データなし,-9999.");
         }
         for (std::size_t i = s.records.size() - 3; i < s.records.size(); ++i) {
           EXPECT_EQ(s.records[i], "地表面,100.00");
         }
       }},
      {"short_records",
       {.kind = Fault::Kind::short_records, .mesh = mesh, .records = 5},
       [&](const DemSpec& layout, const std::string& f) {
         const Sheet s = parse(f);
         ASSERT_EQ(s.records.size() + 5, plain.records.size());
         EXPECT_TRUE(std::equal(s.records.begin(), s.records.end(), plain.records.begin()));
         const morlan::dem::Cells cells = morlan::dem::sheet_cells(layout, mesh);
         int lost = 0, changed = 0;
         for (std::size_t i = 0; i < cells.v.size(); ++i) {
           // NaN is not equal to itself, so two empty cells have to be accepted separately or each
           // of them would count as changed.
           const bool same = cells.v[i] == clean_cells.v[i] ||
                             (std::isnan(cells.v[i]) && std::isnan(clean_cells.v[i]));
           changed += !same;
           lost += !same && std::isnan(cells.v[i]);
         }
         EXPECT_EQ(changed, 5);
         // Equal counts mean that each changed cell became empty. The last five records are all
         // data, x = 178 to 182 of the last row, so dropping them must show in five cells.
         EXPECT_EQ(lost, 5);
       }},
      {"start_point before the data",
       {.kind = Fault::Kind::start_point, .mesh = mesh},
       [&](const DemSpec& layout, const std::string& f) {
         const Sheet s = parse(f);
         EXPECT_EQ(s.start, "0 0");
         // Starting at 0 0 puts 8774 records without data in front of the genuine ones. The cells
         // stay as they were, since an empty record and no record both give NaN.
         ASSERT_EQ(s.records.size(), plain.records.size() + first);
         EXPECT_EQ(s.records.front(), "データなし,-9999.");
         EXPECT_TRUE(
             std::equal(plain.records.begin(), plain.records.end(), s.records.begin() + first));
         const morlan::dem::Cells cells = morlan::dem::sheet_cells(layout, mesh);
         // Compares the bits, as == would reject the NaN cells.
         EXPECT_EQ(
             std::memcmp(cells.v.data(), clean_cells.v.data(), cells.v.size() * sizeof(float)), 0);
       }},
      {"start_point in the data",
       {.kind = Fault::Kind::start_point, .mesh = mesh, .x = 200, .y = 60},
       [&](const DemSpec& layout, const std::string& f) {
         const Sheet s = parse(f);
         EXPECT_EQ(s.start, "200 60");
         // Cell (200, 60) has index 13700, so 13700 - 8774 = 4926 records are dropped from the
         // front and the rest keep their cells.
         const long long at = 60LL * cols + 200, skipped = at - first;
         ASSERT_EQ(static_cast<long long>(s.records.size()),
                   static_cast<long long>(plain.records.size()) - skipped);
         EXPECT_TRUE(
             std::equal(s.records.begin(), s.records.end(), plain.records.begin() + skipped));
         // A cell with data before the new start has none now, the one at the start keeps it.
         const long long m = clean_cells.m_north, n = clean_cells.n_west;
         const long long y = first / cols, x = first % cols;
         // Both cells must have data in the clean sheet, or finding one empty and the other kept
         // would prove nothing.
         ASSERT_FALSE(std::isnan(clean_cells.v[static_cast<std::size_t>(first)]));
         ASSERT_FALSE(std::isnan(clean_cells.v[static_cast<std::size_t>(at)]));
         EXPECT_TRUE(std::isnan(morlan::dem::cell_value(layout, m - y, n + x)));
         EXPECT_EQ(morlan::dem::cell_value(layout, m - 60, n + 200),
                   clean_cells.v[static_cast<std::size_t>(at)]);
       }},
      {"duplicate",
       {.kind = Fault::Kind::duplicate, .mesh = mesh},
       [&](const DemSpec& layout, const std::string&) { copy(layout, false); }},
      {"duplicate, different",
       {.kind = Fault::Kind::duplicate, .mesh = mesh, .different = true},
       [&](const DemSpec& layout, const std::string&) { copy(layout, true); }},
  };
  const std::string clean_next = morlan::dem::sheet_bytes(base, next);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DemSpec layout = base;
    layout.faults = {c.fault};
    const std::string faulted = morlan::dem::sheet_bytes(layout, mesh);
    // The duplicate fault is exempt because it leaves the sheet's own bytes alone; its check looks
    // at the written files.
    if (c.fault.kind != Fault::Kind::duplicate) {
      EXPECT_NE(faulted, clean);
    }
    EXPECT_EQ(morlan::dem::sheet_bytes(layout, next), clean_next);
    c.check(layout, faulted);
  }
}

TEST(DemTool, RefusesWhatItCannotWrite) {
  struct Case {
    const char* name;
    // Each change is applied to a fresh flat layout, so the refusal comes from that change and not
    // from what an earlier case left behind.
    std::function<void(DemSpec&)> change;
  };
  const Case cases[] = {
      {"row digit 8", [](DemSpec& s) { s.south_west = "533986"; }},
      {"no meshes", [](DemSpec& s) { s.meshes_ns = 0; }},
      {"past the codes",
       [](DemSpec& s) {
         // Longitude code 99 with column 7 is the last mesh that four digits can name, so a second
         // one to the east has no code.
         s.south_west = "539977";
         s.meshes_ew = 2;
       }},
      {"sea beyond 1", [](DemSpec& s) { s.sea_fraction = 1.5; }},
      {"unknown datum", [](DemSpec& s) { s.datum = "tokyo"; }},
      {"fault outside",
       [](DemSpec& s) { s.faults = {{.kind = Fault::Kind::not_xml, .mesh = "53394700"}}; }},
      {"10 m code for 5 m",
       [](DemSpec& s) { s.faults = {{.kind = Fault::Kind::not_xml, .mesh = "533946"}}; }},
      {"bomb without zips",
       [](DemSpec& s) { s.faults = {{.kind = Fault::Kind::bomb, .mesh = "53394600"}}; }},
      {"start off the grid",
       [](DemSpec& s) {
         // Columns run from 0 to 224, so 225 is the first one off the grid.
         s.faults = {{.kind = Fault::Kind::start_point, .mesh = "53394600", .x = 225}};
       }},
      {"fault on an empty sheet",
       [](DemSpec& s) {
         // Half of the 2250 columns are sea, which empties tertiary columns 5 to 9. Sheet 09 is
         // not written and there is nothing to damage.
         s.sea_fraction = 0.5;
         s.faults = {{.kind = Fault::Kind::not_xml, .mesh = "53394609"}};
       }},
      {"value out of range", [](DemSpec& s) { s.values = [](double, double) { return 1e6; }; }},
      {"label without Shift_JIS",
       [](DemSpec& s) {
         s.shift_jis = true;
         // The four bytes after the label form one valid UTF-8 character that Shift_JIS has no
         // code for, so the conversion must be refused.
         s.label_of = [](long long, long long) { return std::string("地表面\xF0\x9F\x97\xBB"); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DemSpec layout;
    layout.terrain = Terrain::flat;
    c.change(layout);
    morlan::testing::TempDir dir;
    EXPECT_THROW(morlan::dem::write_dem(dir.path(), layout), std::invalid_argument);
  }
  DemSpec layout;
  // Used for its edges alone: one row north of m_north or one column west of n_west is outside the
  // layout. Asking for such a cell throws out_of_range, unlike the invalid_argument of a bad
  // layout.
  const morlan::dem::Cells all = morlan::dem::all_cells(DemSpec{.terrain = Terrain::flat});
  EXPECT_THROW(morlan::dem::cell_value(layout, all.m_north + 1, all.n_west), std::out_of_range);
  EXPECT_THROW(morlan::dem::cell_value(layout, all.m_north, all.n_west - 1), std::out_of_range);
}

TEST(DemTool, FilesAreWellFormedXml) {
  // A machine without xmllint skips the test, since a missing command would otherwise look like
  // malformed files.
  if (std::system("command -v xmllint > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "xmllint is not installed";
  auto well_formed = [](const fs::path& p) {
    // A 10 m sheet's records are one text node beyond libxml2's default limit.
    return std::system(("xmllint --huge --noout '" + p.string() + "' 2> /dev/null").c_str()) == 0;
  };
  struct Case {
    const char* name;
    DemSpec layout;
    std::string mesh;
    bool well;
  };
  // The cut sheet is expected to fail, which shows that the check can tell bad from good. Sheet 04
  // is the last column of sheets left when half of the mesh is sea.
  const Case cases[] = {
      {"10 m", DemSpec{.product = Product::dem10b, .sea_fraction = 0.2}, "533946", true},
      {"5 m, Shift_JIS, all labels",
       DemSpec{
           .terrain = Terrain::flat,
           .sea_fraction = 0.5,
           .shift_jis = true,
           .label_of = [](long long m, long long n) { return std::string(kLabels[(m + n) % 8]); }},
       "53394604", true},
      {"cut short", DemSpec{.faults = {{.kind = Fault::Kind::cut_short, .mesh = "53394600"}}},
       "53394600", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    morlan::testing::TempDir dir;
    morlan::dem::write_dem(dir.path(), c.layout);
    EXPECT_EQ(well_formed(dir.path() / morlan::dem::sheet_file_name(c.layout, c.mesh)), c.well);
  }
}

// The command writes what it lists and ends with the window, or says how to call it.
TEST(DemTool, CommandListsTheFilesAndTheWindow) {
  auto run = [](const std::string& args) {
    // Error output is merged into the pipe because the usage text is looked for in the same string
    // as the listing.
    FILE* p = ::popen((std::string("'") + MKDEM_EXE + "' " + args + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int st = p ? ::pclose(p) : -1;
    // A command that could not be started or was ended by a signal gives -1, which matches none of
    // the exit codes expected here.
    return std::pair{WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
  };
  morlan::testing::TempDir dir;
  const auto [status, out] =
      run("'" + dir.path().string() + "' --sw 544007 --size 2x1 --product dem10a --pack zips");
  ASSERT_EQ(status, 0) << out;
  const std::vector<std::string> l = lines(out);
  // Two file names and four window lines; fewer would make the indexing below run outside the
  // list.
  ASSERT_GE(l.size(), 6u);
  EXPECT_EQ(l[0], (dir.path() / "FG-GML-5440-07-DEM10A.zip").string());
  EXPECT_EQ(l[1], (dir.path() / "FG-GML-5440-17-DEM10A.zip").string());
  EXPECT_TRUE(fs::exists(l[0]) && fs::exists(l[1]));
  // The window is north, south, east, west, one number a line. Size 2x1 is two meshes north to
  // south, each 5' high, so the north edge is 36 + 10' = 36.166666667.
  EXPECT_EQ(std::vector<std::string>(l.end() - 4, l.end()),
            (std::vector<std::string>{"36.166666667", "36", "141", "140.875"}));

  // In turn: no folder, a size without its second number, an unknown product, an unknown packing,
  // and an option without its value. All must end with exit code 2 and the usage text.
  for (const char* bad : {"", "--size 2", "x --product dem20", "x --pack tar", "x --seed"}) {
    SCOPED_TRACE(bad);
    const auto [code, text] = run(bad);
    EXPECT_EQ(code, 2);
    EXPECT_NE(text.find("usage: morlan-mkdem"), std::string::npos);
  }
}
