#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include "disc.hpp"
#include "extraction/extract.hpp"
#include "extraction/grid.hpp"
#include "extraction/known_points.hpp"
#include "extraction/point_lines.hpp"
#include "run/run_observer.hpp"
#include "runtime/channels.hpp"
#include "runtime/numtext.hpp"
#include "runtime/parallel.hpp"
#include "runtime/text_input.hpp"
#include "runtime/value_rules.hpp"
#include "support/internals.hpp"
#include "support/run.hpp"

namespace morlan {
namespace {

// The phases tell nothing here.
RunObserver quiet;

TEST(SheetBounds, FromTheMeshCode) {
  struct Case {
    const char* code;
    double south, north, west, east;
  } cases[] = {
      {"533946", 35.66666667660078, 35.75000001241764, 139.75, 139.875},
      {"533900", 35.333333333333336, 35.416666669150196, 139.0, 139.125},
      // No digits at all (a heading): latitude 0, longitude 100.
      {"コード", 0.0, 0.0833333358168602, 100.0, 100.125},
  };
  for (const auto& c : cases) {
    const SheetBounds b = SHEET_BOUNDS(c.code);
    EXPECT_EQ(b.south, c.south) << c.code;
    EXPECT_EQ(b.north, c.north) << c.code;
    EXPECT_EQ(b.west, c.west) << c.code;
    EXPECT_EQ(b.east, c.east) << c.code;
  }
}

TEST(GridGeometry, CellSizesAt35Degrees) {
  GridGeometry g;
  g.data_ymin = g.data_ymax = 35.0;
  cell_sizes(g);
  EXPECT_NEAR(g.cell_width_m, 57.0485, 5e-5);
  EXPECT_NEAR(g.cell_height_m, 46.2199, 5e-5);
}

// point.txt lines for a list of (lon, lat) pairs, in the extraction layout.
std::string point_lines(std::initializer_list<std::pair<double, double>> points) {
  const auto deg = numtext::parse_image("####.#########");
  std::string s;
  for (auto [lon, lat] : points) {
    numtext::append_image(s, lon, deg);
    s += ",";
    numtext::append_image(s, lat, deg);
    s += ",  123.4\r\n";
  }
  return s + "\x1a";
}

class InFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override {
    close_all_channels();
    std::filesystem::current_path(cwd_);
  }
  testing::TempDir dir_;
  std::filesystem::path cwd_;
};

using RangeCheck = InFolder;

TEST_F(RangeCheck, ExactlyTwoThousandTwoHundredPasses) {
  const double south = 35.0, west = 139.0;
  testing::write_file(
      "point.txt",
      point_lines({{west, south},
                   {west + 2199 * 0.0006250000442378223, south + 2199 * 0.00041666667675599456}}));
  const GridGeometry g = DATA_RANGE_CHECK(quiet);
  EXPECT_EQ(g.grid_rows, 2200);
  EXPECT_EQ(g.grid_cols, 2200);
  EXPECT_EQ(g.data_xmin, 139.0);
  EXPECT_EQ(g.data_ymin, 35.0);
}

TEST_F(RangeCheck, OneStepMoreIsTooLargeForTheGrid) {
  testing::write_file("point.txt",
                      point_lines({{139.0, 35.0}, {139.0, 35.0 + 2200 * 0.00041666667675599456}}));
  const GridGeometry g = DATA_RANGE_CHECK(quiet);
  EXPECT_EQ(g.grid_rows, 2201);
  EXPECT_EQ(g.grid_cols, 1);
  EXPECT_TRUE(std::filesystem::exists("point.txt"));
}

TEST_F(RangeCheck, SinglePointAndEmptyFile) {
  testing::write_file("point.txt", point_lines({{139.5, 35.25}}));
  const GridGeometry g = DATA_RANGE_CHECK(quiet);
  EXPECT_EQ(g.grid_rows, 1);
  EXPECT_EQ(g.grid_cols, 1);
  EXPECT_EQ(g.data_xmax, 139.5);
  EXPECT_EQ(g.data_ymax, 35.25);
  std::filesystem::remove("point.txt");

  testing::write_file("point.txt", "");
  try {
    DATA_RANGE_CHECK(quiet);
    FAIL() << "an empty point file must overflow the row count";
  } catch (const RunError& e) {
    EXPECT_EQ(e.number(), 6);
  }
}

// The extent, or the error, of field-by-field reading of point.txt, record by record.
struct Extent {
  double xmin = 1000, ymin = 1000, xmax = -1000, ymax = -1000;
  int error = 0;
  bool operator==(const Extent&) const = default;
};
Extent extent_by_fields() {
  Extent e;
  try {
    TextInput in(1, "point.txt");
    while (!in.eof()) {
      const double lon = in.field_double(), lat = in.field_double();
      in.field_double();
      if (lon < e.xmin) e.xmin = lon;
      if (lat < e.ymin) e.ymin = lat;
      if (lon > e.xmax) e.xmax = lon;
      if (lat > e.ymax) e.ymax = lat;
    }
  } catch (const RunError& err) {
    e.error = err.number();
  }
  close_all_channels();
  return e;
}

// Long files of the lines extraction writes, with the extremes in every part and a line of
// another shape in some: the range check finds what field by field reading finds, or stops
// with the same error. Each odd line sits among 300000 plain ones, on 16 workers.
TEST_F(RangeCheck, PlainLinesGiveTheExtentOfFieldInput) {
  const double lon_step = 0.0006250000442378223, lat_step = 0.00041666667675599456;
  std::string plain;
  constexpr int n = 300000;
  for (int i = 0; i < n; ++i) {
    // A walk over 600 columns and 500 rows; the extremes come late and in the middle.
    const long long col = (i * 7919LL) % 600, row = (i * 104729LL) % 500;
    std::string one = point_lines({{139.2 + col * lon_step, 35.1 + row * lat_step}});
    plain += one.substr(0, one.size() - 1);
  }
  const std::size_t line = 39, at = line * 250000;  // in the second buffer
  struct Case {
    const char* what;
    std::string odd;  // a whole line, or "" for none
    int error;        // of field input: a field more or less shifts the records to the end
  };
  const Case cases[] = {
      {"plain", "", 0},
      {"the greatest longitude unpadded", "139.9,35.2,1.5\r\n", 0},
      {"the least latitude signed", " 139.500000000, +35.090000000,    1.5\r\n", 0},
      {"a blank among the digits", " 1 9.500000000,  35.200000000,    1.5\r\n", 54},
      {"four fields", " 139.500000000,  35.200000000,    1.5,  99.000000000\r\n", 54},
      {"a minus among the elevation's digits", " 139.500000000,  35.200000000,  1-2.5\r\n", 0},
      {"a minus apart from the elevation's digits", " 139.500000000,  35.200000000,- 123.4\r\n",
       58},
      {"a negative elevation", " 139.950000000,  35.050000000,  -12.5\r\n", 0},
      {"no number", " 139.500000000,  35.200000000,     x\r\n", 58},
      {"a NUL",
       std::string(" 139.500000000,  35.2000\0"
                   "0000,    1.5\r\n",
                   39),
       0},
  };
  set_worker_count(16);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    testing::write_file("point.txt", plain.substr(0, at) + k.odd + plain.substr(at) + "\x1a");
    const Extent expected = extent_by_fields();
    Extent got;
    try {
      const GridGeometry g = DATA_RANGE_CHECK(quiet);
      got = {g.data_xmin, g.data_ymin, g.data_xmax, g.data_ymax, 0};
    } catch (const RunError& err) {
      got.error = err.number();
      close_all_channels();
    }
    EXPECT_EQ(expected.error, k.error);
    if (expected.error != 0) {
      EXPECT_EQ(got.error, expected.error);
    } else {
      EXPECT_EQ(got, expected);
    }
  }
  set_worker_count(0);
}

using LoadGrid = InFolder;

TEST_F(LoadGrid, CellsAndPointTmp) {
  testing::write_file("point.txt",
                      " 139.750000000,  35.750000012,  123.4\r\n"
                      " 139.750625000,  35.750000012,    0.0\r\n"
                      " 139.750000000,  35.750416679,  -99.9\r\n\x1a");
  GridGeometry g = DATA_RANGE_CHECK(quiet);
  ASSERT_EQ(g.grid_rows, 2);
  ASSERT_EQ(g.grid_cols, 2);
  ElevationGrid grid(2200, 2200);
  LOAD_GRID(g, grid, quiet);
  EXPECT_EQ(testing::read_file("point.tmp"), " 1 , 1 \r\n 1 , 2 \r\n 2 , 1 \r\n\x1a");
  EXPECT_FALSE(std::filesystem::exists("point.txt"));
  EXPECT_EQ(grid.at(1, 1), 123.4f);
  EXPECT_EQ(grid.at(1, 2), 0.0f);
  EXPECT_EQ(grid.at(2, 1), -99.9f);
  EXPECT_EQ(grid.at(2, 2), -999.0f);  // no point there
  EXPECT_EQ(grid.at(0, 0), -999.0f);
  EXPECT_EQ(grid.at(0, 2), -999.0f);
  EXPECT_EQ(grid.at(3, 3), 0.0f);  // beyond the grid: untouched
}

// The cells of the same lines follow the extent of each run: one more point to the south-west
// moves every other point one row and one column on. Two workers, so that the same thread of
// the pool works on every run.
TEST_F(LoadGrid, CellsFollowTheExtentOfEachRun) {
  set_worker_count(2);
  const double lon_step = 0.0006250000442378223, lat_step = 0.00041666667675599456;
  std::string lines;
  for (int i = 0; i < 120; ++i)
    for (int j = 0; j < 150; ++j) {
      std::string one = point_lines({{139.0 + j * lon_step, 35.0 + i * lat_step}});
      lines += one.substr(0, one.size() - 1);  // without the closing byte
    }
  for (const int shift : {0, 1, 0}) {
    SCOPED_TRACE(shift);
    std::string extra = point_lines({{139.0 - lon_step, 35.0 - lat_step}});
    testing::write_file("point.txt", lines + (shift ? extra : "\x1a"));
    const GridGeometry g = DATA_RANGE_CHECK(quiet);
    ElevationGrid grid(2200, 2200);
    LOAD_GRID(g, grid, quiet);
    std::string expected;
    for (int i = 0; i < 120; ++i)
      for (int j = 0; j < 150; ++j)
        expected +=
            " " + std::to_string(i + 1 + shift) + " , " + std::to_string(j + 1 + shift) + " \r\n";
    if (shift) expected += " 1 , 1 \r\n";
    EXPECT_TRUE(testing::read_file("point.tmp") == expected + "\x1a");
    std::filesystem::remove("point.tmp");
  }
  set_worker_count(0);
}

// The elevation of a line is the value of its last six characters, whatever their shape:
// the common tenths, a sign that falls outside them, -0, more decimals, a blank after.
TEST_F(LoadGrid, ElevationsAreTheValueOfTheLastSixCharacters) {
  const char* const elevations[] = {"  123.4", "    0.0", "   -0.0", "  -12.5", "12345.6",
                                    "-2345.6", "   5.25", "  12.5 ", "    -.5", "   12.0",
                                    "  +12.5", " 9999.9", " -999.9", "   -0.5", "  007.5"};
  std::string text;
  const double lon_step = 0.0006250000442378223;
  int col = 0;
  for (const char* e : elevations) {
    std::string one = point_lines({{139.0 + col++ * lon_step, 35.0}});
    text += one.substr(0, one.size() - 10) + e + "\r\n";  // in place of "  123.4"
  }
  testing::write_file("point.txt", text + "\x1a");
  const GridGeometry g = DATA_RANGE_CHECK(quiet);
  ASSERT_EQ(g.grid_cols, static_cast<int>(std::size(elevations)));
  ElevationGrid grid(2200, 2200);
  LOAD_GRID(g, grid, quiet);
  for (std::size_t i = 0; i < std::size(elevations); ++i) {
    const std::string_view e = elevations[i];
    const auto expected =
        static_cast<float>(static_cast<double>(text_to_number(e.substr(e.size() - 6)).value));
    const float got = grid.at(1, static_cast<int>(i) + 1);
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << e << ": " << got << " " << expected;
  }
}

// A line whose cell is off the grid, or whose index is beyond 16 bits, deep in a long file:
// point.tmp holds the lines before it (and the line itself, for a cell off the grid, as line
// by line), and the run stops with its error.
TEST_F(LoadGrid, AFaultDeepInTheFileStopsAfterTheLinesBeforeIt) {
  const double lon_step = 0.0006250000442378223, lat_step = 0.00041666667675599456;
  constexpr int n = 200000, bad = 150001;
  auto line = [&](int i) {
    std::string one = point_lines({{139.0 + (i % 2000) * lon_step, 35.0 + (i % 5) * lat_step}});
    return one.substr(0, one.size() - 1);
  };
  struct Case {
    const char* what;
    std::string bad_line;
    int error;
    bool bad_line_written;
  };
  const Case cases[] = {
      {"a cell off the grid",
       line(7).replace(15, 14, point_lines({{139.0, 35.0 + 9 * lat_step}}).substr(15, 14)), 9,
       true},
      {"an index beyond 16 bits", line(7).replace(15, 14, "  99999.000000"), 6, false},
  };
  set_worker_count(4);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::string text, expected;
    for (int i = 0; i < n; ++i) {
      text += i == bad ? k.bad_line : line(i);
      if (i < bad) {
        expected +=
            " " + std::to_string(i % 5 + 1) + " , " + std::to_string(i % 2000 + 1) + " \r\n";
      }
    }
    if (k.bad_line_written) expected += " 10 , 8 \r\n";
    testing::write_file("point.txt", text + "\x1a");
    GridGeometry g;
    g.data_xmin = 139.0;
    g.data_ymin = 35.0;
    g.grid_rows = 5;
    g.grid_cols = 2000;
    ElevationGrid grid(5, 2200);
    try {
      LOAD_GRID(g, grid, quiet);
      ADD_FAILURE() << "no fault";
    } catch (const RunError& e) {
      EXPECT_EQ(e.number(), k.error);
    }
    close_all_channels();
    EXPECT_TRUE(testing::read_file("point.tmp") == expected + "\x1a");
    EXPECT_EQ(grid.at(5, 2000), 123.4f);  // stored before the fault
    std::filesystem::remove("point.tmp");
    std::filesystem::remove("point.txt");
  }
  set_worker_count(0);
}

TEST_F(LoadGrid, LeftoverPointTmpStopsWithError64) {
  testing::write_file("point.txt", " 139.750000000,  35.750000012,  123.4\r\n\x1a");
  testing::write_file("point.tmp", "old");
  GridGeometry g = DATA_RANGE_CHECK(quiet);
  ElevationGrid grid(2200, 2200);
  try {
    LOAD_GRID(g, grid, quiet);
    FAIL();
  } catch (const RunError& e) {
    EXPECT_EQ(e.number(), 64);
  }
  close_all_channels();
  EXPECT_EQ(testing::read_file("point.tmp"), "old");
  EXPECT_TRUE(std::filesystem::exists("point.txt"));
}

// The quick image of point.txt's elevations against the general formatter: every height of
// whole tenths the sheets can hold, as extraction makes it, and values just off them, which
// the quick form must leave alone or write alike.
// Every elevation a line can hold in tenths, divided by ten once in double precision, is the
// extended quotient rounded to double: the grid's quick reading relies on it.
TEST(PointText, TenthsDivideAlikeInDoubleAndExtendedPrecision) {
  for (std::int32_t k = -9999; k <= 99999; ++k) {
    const double quick = static_cast<double>(k) / 10;
    const auto extended = static_cast<double>(static_cast<long double>(k) / 10);
    ASSERT_EQ(std::memcmp(&quick, &extended, sizeof quick), 0) << k;
  }
}

// A sheet's value text read in tenths is the text's value over ten, whatever its shape: every
// five-character text of blanks, a minus and digits, and the odd ones beside them.
TEST(PointText, ValueTextsInTenths) {
  const auto general = [](std::string_view t) {
    return static_cast<double>(text_to_number(t).value / 10);
  };
  for (std::int32_t v = -9999; v <= 99999; ++v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%5d", v);
    const double got = elevation_of_tenths(buf), want = general(buf);
    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << buf;
  }
  for (const char* t : {"   -0", "-0000", "  +12", " 12  ", "1 234", "   1.", " -  5", "     ",
                        "00012", "-  12", "12.34", "  1e2", "99999", "-9999"}) {
    const double got = elevation_of_tenths(t), want = general(t);
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << t << ": " << got << " " << want;
  }
}

TEST(PointText, QuickElevationImageMatchesTheFormatter) {
  std::size_t taken = 0;
  for (int k = -99999; k <= 99999; ++k) {
    const double tenths = static_cast<double>(static_cast<long double>(k) / 10);
    for (const double v : {tenths, static_cast<double>(k) / 10, std::nextafter(tenths, 1e6),
                           std::nextafter(tenths, -1e6), tenths + 0.05, tenths - 0.04999}) {
      std::string quick;
      if (detail::append_metres(quick, v)) {
        ++taken;
        ASSERT_EQ(quick, numtext::format(v, "#####.#")) << v;
      }
    }
    std::string quick;
    if (k != 0 && std::abs(k) < 99999) {
      ASSERT_TRUE(detail::append_metres(quick, tenths)) << tenths;
    }
  }
  EXPECT_GT(taken, 199990u);
  for (const double v : {0.0, -0.0, 9999.95, -9999.95, 99999.9, -10000.0, 1e300, std::nan(""),
                         -std::numeric_limits<double>::infinity()}) {
    std::string quick;
    if (detail::append_metres(quick, v)) {
      EXPECT_EQ(quick, numtext::format(v, "#####.#")) << v;
    }
  }
}

// What extraction keeps of point.txt against the file's text: the range check and the grid
// take the same extent, cells and elevations from either, and take the text once the file
// has changed. The discs hold a coast, holes, a sheet named twice, and value texts of odd
// shapes written into a sheet (made in full, not the quick way).
using KeptPoints = InFolder;

struct PointsRead {
  GridGeometry g;
  std::unique_ptr<ElevationGrid> grid = std::make_unique<ElevationGrid>(grid_limit, grid_limit);
  std::string cells;  // point.tmp
};

PointsRead read_points(const std::string& point_txt, const KnownPoints* known) {
  if (known == nullptr) testing::write_file("point.txt", point_txt);
  PointsRead r;
  r.g = DATA_RANGE_CHECK(quiet, known);
  LOAD_GRID(r.g, *r.grid, quiet, nullptr, known);
  r.cells = testing::read_file("point.tmp");
  std::filesystem::remove("point.tmp");
  return r;
}

void expect_same(const PointsRead& a, const PointsRead& b) {
  EXPECT_EQ(a.g.data_xmin, b.g.data_xmin);
  EXPECT_EQ(a.g.data_xmax, b.g.data_xmax);
  EXPECT_EQ(a.g.data_ymin, b.g.data_ymin);
  EXPECT_EQ(a.g.data_ymax, b.g.data_ymax);
  EXPECT_EQ(a.g.grid_rows, b.g.grid_rows);
  EXPECT_EQ(a.g.grid_cols, b.g.grid_cols);
  EXPECT_TRUE(a.cells == b.cells);
  EXPECT_EQ(std::memcmp(a.grid->data(), b.grid->data(),
                        sizeof(float) * (grid_limit + 1) * (grid_limit + 1)),
            0);
}

TEST_F(KeptPoints, TakenAsTheTextReadsThem) {
  struct Case {
    const char* what;
    int sheets_ns, sheets_ew;
    bool twice, odd_texts;
    double shrink;  // of the window, in sheets from each side
  };
  const Case cases[] = {
      {"a coast and holes", 2, 2, false, false, 0.0},
      {"a window within the sheets", 2, 3, false, false, 0.37},
      {"a sheet named twice", 2, 2, true, false, 0.0},
      {"value texts of odd shapes", 1, 2, false, true, 0.1},
  };
  set_worker_count(4);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    disc::DiscSpec layout;
    layout.sheets_ns = k.sheets_ns;
    layout.sheets_ew = k.sheets_ew;
    layout.terrain = disc::Terrain::relief;
    layout.sea_fraction = 0.2;
    layout.holes = 30;
    if (k.twice) layout.twice_sheet = "533946";
    const std::filesystem::path disc_dir = dir_.path() / "disc";
    std::filesystem::remove_all(disc_dir);
    disc::write_disc(disc_dir, layout);
    if (k.odd_texts) {
      // Values the general image writes: tenths it cannot settle, a decimal point, exponents.
      const std::filesystem::path sheet = disc_dir / "data" / "5339" / "533946.mem";
      std::string bytes = testing::read_file(sheet);
      const char* const odd[] = {"  1.5", " 1e2 ", "   -0", "-1e4 ", "  +12", "12.34", "    0"};
      for (int i = 0; i < 70; ++i) {
        const std::size_t row = 3 + 2 * i, col = 1 + (i * 37) % 200;
        const std::size_t at =
            bytes.find("\r\n") + 2 + (row - 1) * (disc::kRowLength + 2) + 9 + 5 * (col - 1);
        bytes.replace(at, 5, odd[i % std::size(odd)]);
      }
      testing::write_file(sheet, bytes);
    }
    const disc::Window w = disc::covering_window(layout);
    RunParameters p;
    p.cd_drive = disc_dir.string();
    p.data_dir = p.cd_drive + "\\data\\";
    p.ymax = std::stod(w.ymax) - k.shrink / 12;
    p.ymin = std::stod(w.ymin) + k.shrink / 12;
    p.xmax = std::stod(w.xmax) - k.shrink / 8;
    p.xmin = std::stod(w.xmin) + k.shrink / 8;
    KnownPoints known;
    EXTRACT_WINDOW_POINTS(p, quiet, &known);
    const std::string text = testing::read_file("point.txt");
    ASSERT_TRUE(known.plain);
    ASSERT_GT(known.points(), 1000u);
    // Point by point, what is kept is what the grid reads from the line.
    {
      std::size_t line = 0, mismatches = 0;
      for (const KnownPoints::Run& run : known.runs) {
        ASSERT_EQ(run.begin, line);
        const KnownPoints::Sheet& sheet = known.sheets[run.sheet];
        for (std::size_t i = 0; i < run.elevations.size(); ++i, ++line) {
          const std::string_view rec =
              std::string_view(text).substr(line * point_lines::plain_line, 37);
          const double lon = point_lines::coordinate(point_lines::lon_part(rec));
          const double lat = point_lines::coordinate(point_lines::lat_part(rec));
          const auto e =
              static_cast<float>(point_lines::elevation(point_lines::elevation_part(rec)));
          mismatches += lon != sheet.lon_part[run.mesh[2 * i + 1]] ||
                        lat != sheet.lat_part[run.mesh[2 * i]] ||
                        std::memcmp(&e, &run.elevations[i], sizeof e) != 0;
        }
      }
      EXPECT_EQ(line * point_lines::plain_line + 1, text.size());
      EXPECT_EQ(mismatches, 0u);
    }
    const PointsRead kept = read_points(text, &known);
    const PointsRead from_text = read_points(text, nullptr);
    expect_same(kept, from_text);

    // The same bytes written again, and a digit changed in place: the text is read.
    for (const bool change : {false, true}) {
      SCOPED_TRACE(change ? "a digit changed" : "written again");
      std::string t = text;
      // The tenths of a middle line's elevation.
      const std::size_t at = t.size() / point_lines::plain_line / 2 * point_lines::plain_line + 36;
      if (change) t[at] = t[at] == '1' ? '2' : '1';
      testing::write_file("point.txt", t);
      const PointsRead after = read_points(t, &known);
      const PointsRead reference = read_points(t, nullptr);
      expect_same(after, reference);
      if (change) {
        EXPECT_NE(std::memcmp(after.grid->data(), kept.grid->data(),
                              sizeof(float) * (grid_limit + 1) * (grid_limit + 1)),
                  0);
      }
    }
    std::filesystem::remove("point.txt");
  }
  set_worker_count(0);
}

// A damaged sheet among others: the run stops at it with its error, after the messages of
// the sheets up to it and none after, and point.txt holds the lines of the sheets before it
// and of its rows read before the fault, as sheet by sheet, whether or not it is kept.
using DamagedSheet = InFolder;

struct SheetMessages : RunObserver {
  std::vector<std::string> sheets;
  void progress(Progress step, std::string_view detail) override {
    if (step == Progress::sheet) sheets.emplace_back(detail);
  }
};

TEST_F(DamagedSheet, StopsAfterTheSheetsBeforeIt) {
  disc::DiscSpec layout;
  layout.sheets_ew = 3;
  layout.terrain = disc::Terrain::flat;
  const std::filesystem::path disc_dir = dir_.path() / "disc";
  const SheetBounds first = SHEET_BOUNDS("533946"), last = SHEET_BOUNDS("533948");
  auto window = [&](const SheetBounds& w, const SheetBounds& e) {
    RunParameters p;
    p.cd_drive = disc_dir.string();
    p.data_dir = p.cd_drive + "\\data\\";
    p.ymax = w.north;
    p.ymin = w.south;
    p.xmin = w.west;
    p.xmax = e.east;
    return p;
  };
  // The lines of one sheet alone, from the undamaged disc.
  disc::write_disc(disc_dir, layout);
  auto lines_of_sheet = [&](const char* code) {
    const SheetBounds b = SHEET_BOUNDS(code);
    EXTRACT_WINDOW_POINTS(window(b, b), quiet);
    std::string t = testing::read_file("point.txt");
    std::filesystem::remove("point.txt");
    return t.substr(0, t.size() - 1);
  };
  const std::string sheet1 = lines_of_sheet("533946"), sheet2 = lines_of_sheet("533947");
  ASSERT_EQ(sheet1.size(), 200u * 200 * point_lines::plain_line);

  struct Case {
    const char* what;
    std::function<void(disc::DiscSpec&)> damage;
    int error;
    std::string expected;
  };
  const Case cases[] = {
      {"a short sheet", [](disc::DiscSpec& s) { s.short_sheet = "533947"; }, 54,
       sheet1 + sheet2.substr(0, 99 * 200 * point_lines::plain_line)},
      {"a missing sheet", [](disc::DiscSpec& s) { s.missing_sheet = "533947"; }, 63, sheet1},
  };
  for (const Case& k : cases) {
    for (const bool kept : {false, true}) {
      SCOPED_TRACE(std::string(k.what) + (kept ? ", kept" : ""));
      disc::DiscSpec damaged = layout;
      k.damage(damaged);
      std::filesystem::remove_all(disc_dir);
      disc::write_disc(disc_dir, damaged);
      SheetMessages seen;
      KnownPoints known;
      try {
        EXTRACT_WINDOW_POINTS(window(first, last), seen, kept ? &known : nullptr);
        ADD_FAILURE() << "no fault";
      } catch (const RunError& e) {
        EXPECT_EQ(e.number(), k.error);
      }
      close_all_channels();
      ASSERT_EQ(seen.sheets.size(), 2u);
      EXPECT_NE(seen.sheets[1].find("533947.mem"), std::string::npos);
      EXPECT_TRUE(testing::read_file("point.txt") == k.expected + "\x1a");
      std::filesystem::remove("point.txt");
    }
  }
}

// A coordinate text is plain as the lines' reader takes it; the quick elevation image always
// is, and reads back as the grid reads its last six characters.
TEST(PointText, PlainShapesOfTheQuickLines) {
  const auto line = [](std::string_view lon, std::string_view lat, std::string_view e) {
    return std::string(lon) + "," + std::string(lat) + "," + std::string(e) + "\r\n";
  };
  for (const char* t : {" 139.750000000", "  35.750000012", "1139.750000000", "   1.000000000",
                        " 139.75000000 ", " 13 .750000000", "-139.750000000", " 139,750000000",
                        "  35.7500000120", "    .750000000", "139.7500000000"}) {
    const std::string l = line(t, t, "  123.4");
    const bool whole = l.size() == point_lines::plain_line && point_lines::plain(l.data());
    EXPECT_EQ(point_lines::plain_coordinate(t), whole) << t;
  }
  for (std::int32_t k = -99999; k <= 99999; ++k) {
    if (k == 0) continue;
    char e[8] = {};
    std::int32_t tenths = 0;
    ASSERT_TRUE(detail::put_metres(e, static_cast<double>(k) / 10, tenths)) << k;
    ASSERT_EQ(tenths, k);
    const std::string l = line(" 139.750000000", "  35.750000012", std::string_view(e, 7));
    ASSERT_TRUE(point_lines::plain(l.data())) << e;
    const auto read = static_cast<float>(
        point_lines::elevation(point_lines::elevation_part(std::string_view(l).substr(0, 37))));
    const float quick = detail::metres_read_back(tenths);
    ASSERT_EQ(std::memcmp(&read, &quick, sizeof read), 0) << e;
  }
}

}  // namespace
}  // namespace morlan
