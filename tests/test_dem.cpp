// Today's elevation models (5 m and 10 m, FG-GML) as downloaded, from the generator's files:
// the store that assembles them against the terrain as one grid, the fill of the 5 m gaps
// from the 10 m cells, the datums, every kind of damage with its message, and whole runs of
// morlan-gis area read back through GDAL.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dem.hpp"
#include "dem/sheet_reader.hpp"
#include "extraction/grid.hpp"
#include "gis/dem_store.hpp"
#include "openness/openness.hpp"
#include "support/raster.hpp"
#include "support/reference_point.hpp"
#include "support/run.hpp"

namespace morlan {
namespace {

namespace fs = std::filesystem;

// A smooth ground with some bumps, metres at a cell centre.
double rolling(double lat, double lon) {
  return 400 + 250 * std::sin(lat * 900) * std::cos(lon * 700) + 30 * std::sin(lat * 9000 + lon * 4000);
}

// The cells of a store on its lattice, north row first, NaN where it has no point.
struct Area {
  long long m_north = 0, n_west = 0;
  int rows = 0, cols = 0;
  std::vector<float> v;
  float at(long long m, long long n) const {
    if (m > m_north || m <= m_north - rows || n < n_west || n >= n_west + cols) return NAN;
    return v[static_cast<std::size_t>(m_north - m) * cols + static_cast<std::size_t>(n - n_west)];
  }
};

Area area_of(const gis::BlockStore& store) {
  const gis::AreaExtent& e = store.extent();
  Area a{e.m_top, e.n_left, static_cast<int>(e.rows()), static_cast<int>(e.cols()), {}};
  ElevationGrid grid(a.rows, a.cols);
  std::fill_n(grid.data(), grid.stride() * static_cast<std::size_t>(grid.rows_ub() + 1), gis::no_point);
  store.fill(grid, e.m_bottom, e.n_left);
  a.v.resize(static_cast<std::size_t>(a.rows) * a.cols);
  for (int r = 0; r < a.rows; ++r)
    for (int c = 0; c < a.cols; ++c) {
      const float h = grid.at(a.rows - r, c + 1);
      a.v[static_cast<std::size_t>(r) * a.cols + c] = h == gis::no_point ? NAN : h;
    }
  return a;
}

// Bit-for-bit equality, NaN equal to NaN.
bool same(float a, float b) { return std::isnan(a) ? std::isnan(b) : std::memcmp(&a, &b, sizeof a) == 0; }

void expect_cells(const Area& a, const dem::Cells& want, const std::string& what) {
  int wrong = 0;
  for (int i = 0; i < want.rows; ++i)
    for (int j = 0; j < want.cols; ++j) {
      const float w = want.v[static_cast<std::size_t>(i) * want.cols + j];
      const float got = a.at(want.m_north - i, want.n_west + j);
      if (!same(got, w) && ++wrong <= 5)
        ADD_FAILURE() << what << ": cell " << want.m_north - i << "," << want.n_west + j << " is " << got
                      << ", not " << w;
    }
  EXPECT_EQ(wrong, 0) << what;
}

class DemTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dem::start_xml(); }

  // A store of the paths, its notes kept.
  std::unique_ptr<gis::DemStore> store(const std::vector<fs::path>& paths, gis::DemChoice c = {}) {
    for (const fs::path& p : paths) c.paths.push_back(p.string());
    notes_.clear();
    const std::string n = std::to_string(++stores_);
    return std::make_unique<gis::DemStore>(c, dir_ / ("store-" + n), dir_ / ("scratch-" + n), nullptr,
                                           [this](const std::string& l) { notes_.push_back(l); });
  }
  // The failure a store of the paths meets: its file and why, "" when none.
  std::string failure(const std::vector<fs::path>& paths, gis::DemChoice c = {}) {
    try {
      store(paths, std::move(c));
    } catch (const FileError& e) {
      return e.file() + ": " + e.what();
    }
    return "";
  }
  fs::path folder(const std::string& name) { return dir_ / name; }

  testing::TempDir dir_;
  std::vector<std::string> notes_;
  int stores_ = 0;
};

// A few 5 m sheets of mesh 533946: those whose tertiary codes are listed get the ground.
dem::DemSpec few_sheets(std::vector<std::string> tertiary = {"00", "01", "10", "11"}) {
  dem::DemSpec s;
  s.product = dem::Product::dem5a;
  s.values = [tertiary](double lat, double lon) {
    // Tertiary digits of the cell: 30" rows from 35 deg 40', 45" columns from 139 deg 45'.
    const int t = static_cast<int>((lat - 35.0 - 40.0 / 60) * 120), u = static_cast<int>((lon - 139.75) * 80);
    const std::string code = std::to_string(t) + std::to_string(u);
    return std::find(tertiary.begin(), tertiary.end(), code) != tertiary.end() ? rolling(lat, lon) : NAN;
  };
  return s;
}

// ---- assembling the sheets ----

TEST_F(DemTest, TertiarySheetsAssembleTheSecondaryMeshAsOneGrid) {
  // A coastal secondary mesh of relief: sheets that start late and end early, sheets left out.
  dem::DemSpec s;
  s.product = dem::Product::dem5a;
  s.terrain = dem::Terrain::relief;
  s.sea_fraction = 0.3;
  s.seed = 4;
  const dem::Cells want = dem::all_cells(s);
  struct Case {
    const char* name;
    dem::Packing packing;
    bool shift_jis;
  };
  for (const Case& c : {Case{"files", dem::Packing::files, false}, Case{"zips", dem::Packing::zips, false},
                        Case{"zip-of-zips-sjis", dem::Packing::zip_of_zips, true}}) {
    dem::DemSpec k = s;
    k.packing = c.packing;
    k.shift_jis = c.shift_jis;
    const fs::path dir = folder(c.name);
    dem::write_dem(dir, k);
    const auto st = store({dir});
    EXPECT_EQ(st->lattice(), gis::Lattice::cells(18000)) << c.name;
    EXPECT_EQ(st->datum(), gis::Datum::jgd2011);
    expect_cells(area_of(*st), want, c.name);
    if (c.packing != dem::Packing::files) {
      // The metadata entry of the zip is passed over, and said so.
      const bool said = std::any_of(notes_.begin(), notes_.end(), [](const std::string& l) {
        return l.find("not an elevation file") != std::string::npos;
      });
      EXPECT_TRUE(said) << c.name;
    }
  }
}

TEST_F(DemTest, StartPointsAndShortSheetsPlaceTheirRecords) {
  dem::DemSpec s = few_sheets();
  s.trim = false;
  dem::Fault late{dem::Fault::Kind::start_point, "53394600"};
  late.x = 161;
  late.y = 138;
  dem::Fault early{dem::Fault::Kind::short_records, "53394601"};
  early.records = 4000;
  s.faults = {late, early};
  dem::write_dem(folder("late"), s);
  const Area a = area_of(*store({folder("late")}));
  expect_cells(a, dem::all_cells(s), "start point and short sheet");
  // The cells before the start point and after the last record have no data.
  const dem::Cells first = dem::sheet_cells(s, "53394600");
  EXPECT_TRUE(std::isnan(a.at(first.m_north - 138, first.n_west + 160)));
  EXPECT_FALSE(std::isnan(a.at(first.m_north - 138, first.n_west + 161)));
  const dem::Cells second = dem::sheet_cells(s, "53394601");
  EXPECT_TRUE(std::isnan(a.at(second.m_north - 149, second.n_west + 224)));
  // 33750 - 4000 records: the last one is cell 49 of row 132.
  EXPECT_FALSE(std::isnan(a.at(second.m_north - 132, second.n_west + 49)));
  EXPECT_TRUE(std::isnan(a.at(second.m_north - 132, second.n_west + 50)));
}

TEST_F(DemTest, TheSameSheetTwiceIsReadOnceAndAWindowCutsTheArea) {
  dem::DemSpec s = few_sheets();
  dem::Fault again{dem::Fault::Kind::duplicate, "53394600"};
  s.faults = {again};
  dem::write_dem(folder("twice"), s);
  gis::DemChoice window;
  // The centres of rows 2..4 and columns 10..12 of sheet 00 only.
  const dem::Cells c = dem::sheet_cells(s, "53394600");
  const long long m_south = c.m_north - 149;
  window.south = (m_south + 2 + 0.5) / 18000.0;
  window.north = (m_south + 4 + 0.5) / 18000.0;
  window.west = (c.n_west + 10 + 0.5) / 18000.0;
  window.east = (c.n_west + 12 + 0.5) / 18000.0;
  const auto st = store({folder("twice")}, window);
  const gis::AreaExtent& e = st->extent();
  EXPECT_EQ(e.m_bottom, m_south + 2);
  EXPECT_EQ(e.m_top, m_south + 4);
  EXPECT_EQ(e.n_left, c.n_west + 10);
  EXPECT_EQ(e.n_right, c.n_west + 12);
  EXPECT_NE(st->summary().find("1 repeated, read once"), std::string::npos) << st->summary();
  EXPECT_NE(st->summary().find("outside the window"), std::string::npos) << st->summary();
}

// Records that the file's markup interrupts (a comment, a character reference) read as the
// same records, in either encoding: the parser takes over from the straight scan.
TEST_F(DemTest, RecordsAroundMarkupReadAsThemselves) {
  for (const bool sjis : {false, true}) {
    dem::DemSpec s = few_sheets({"00"});
    s.shift_jis = sjis;
    const std::string plain = dem::sheet_bytes(s, "53394600");
    dem::DemSheet want, got;
    ASSERT_EQ(dem::read_sheet("plain", plain.data(), plain.size(), {}, want), dem::SheetOutcome::sheet);
    std::string marked = plain;
    const std::size_t list = marked.find("tupleList>") + 10;
    // After the third record a comment; in the fifth the first digit as a reference.
    std::size_t at = list;
    for (int i = 0; i < 3; ++i) at = marked.find('\n', at + 1);
    marked.insert(at + 1, "<!-- 3 -->");
    at = marked.find('\n', marked.find('\n', at + 1) + 1);
    const std::size_t digit = marked.find(',', at) + 1;
    marked.replace(digit, 1, "&#x" + std::to_string(static_cast<int>(marked[digit]) - '0' + 30) + ";");
    ASSERT_EQ(dem::read_sheet("marked", marked.data(), marked.size(), {}, got), dem::SheetOutcome::sheet)
        << sjis;
    ASSERT_EQ(got.heights.size(), want.heights.size());
    for (std::size_t i = 0; i < want.heights.size(); ++i)
      ASSERT_TRUE(same(got.heights[i], want.heights[i])) << sjis << " cell " << i;
  }
}

// ---- 5 m and 10 m together ----

TEST_F(DemTest, TenMetreCellsFillTheFiveMetreGapsUnlessRefused) {
  dem::DemSpec ten;
  ten.product = dem::Product::dem10b;
  ten.values = [](double lat, double lon) { return rolling(lat, lon) + 7; };
  dem::DemSpec five = few_sheets({"00", "01", "10"});
  // A gap in the laser survey inside sheet 00.
  const auto inner = five.values;
  five.values = [inner](double lat, double lon) {
    return std::fabs(lat - 35.6680) < 0.0003 && std::fabs(lon - 139.7560) < 0.0005 ? NAN : inner(lat, lon);
  };
  dem::write_dem(folder("ten"), ten);
  dem::write_dem(folder("five"), five);
  const dem::Cells c10 = dem::all_cells(ten), c5 = dem::all_cells(five);
  auto ten_at = [&](long long m, long long n) {
    return c10.v[static_cast<std::size_t>(c10.m_north - m / 2) * c10.cols + static_cast<std::size_t>(n / 2 - c10.n_west)];
  };

  const auto filled = store({folder("ten"), folder("five")});
  EXPECT_EQ(filled->lattice(), gis::Lattice::cells(18000));
  const Area a = area_of(*filled);
  // The whole secondary mesh on the 5 m lattice: each 10 m cell is 2 x 2 of 5 m.
  EXPECT_EQ(a.rows, 1500);
  EXPECT_EQ(a.cols, 2250);
  EXPECT_EQ(a.m_north, 2 * c10.m_north + 1);
  int from5 = 0, from10 = 0, wrong = 0;
  for (int i = 0; i < c5.rows; ++i)
    for (int j = 0; j < c5.cols; ++j) {
      const long long m = c5.m_north - i, n = c5.n_west + j;
      const float f = c5.v[static_cast<std::size_t>(i) * c5.cols + j];
      const float want = std::isnan(f) ? ten_at(m, n) : f;
      (std::isnan(f) ? from10 : from5) += 1;
      if (!same(a.at(m, n), want) && ++wrong <= 5) ADD_FAILURE() << m << "," << n << ": " << a.at(m, n) << " not " << want;
    }
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(from5, 3 * 33750 - 20000);
  EXPECT_GT(from10, 97 * 33750);

  gis::DemChoice refuse;
  refuse.fill = false;
  const Area only5 = area_of(*store({folder("ten"), folder("five")}, refuse));
  expect_cells(only5, c5, "no fill");
  EXPECT_EQ(only5.rows, 300);  // tertiary rows 0 and 1
  EXPECT_EQ(only5.cols, 450);

  // 10 m alone stays on its own lattice.
  const auto alone = store({folder("ten")});
  EXPECT_EQ(alone->lattice(), gis::Lattice::cells(9000));
  expect_cells(area_of(*alone), c10, "10 m alone");
}

TEST_F(DemTest, TheSeaHasNoDataUnlessGivenASeaLevel) {
  // Sea east of 139.758 in sheets 00 and 10.
  dem::DemSpec s = few_sheets({"00", "10"});
  const auto inner = s.values;
  s.values = [inner](double lat, double lon) { return lon > 139.7580 ? NAN : inner(lat, lon); };
  s.no_data_label_of = [](long long, long long) { return std::string("海水面"); };
  dem::write_dem(folder("sea"), s);
  const Area dry = area_of(*store({folder("sea")}));
  gis::DemChoice level;
  level.sea_level = 0.0f;
  const Area wet = area_of(*store({folder("sea")}, level));
  // The sea widens the area to the east; the land keeps its heights.
  EXPECT_GT(wet.cols, dry.cols);
  int sea = 0;
  for (std::size_t i = 0; i < wet.v.size(); ++i) {
    const long long m = wet.m_north - static_cast<long long>(i) / wet.cols, n = wet.n_west + static_cast<long long>(i) % wet.cols;
    const float land = dry.at(m, n);
    if (!std::isnan(land)) {
      EXPECT_EQ(wet.v[i], land);
    } else if (!std::isnan(wet.v[i])) {  // after a sheet's last record there is nothing
      EXPECT_EQ(wet.v[i], 0.0f);
      ++sea;
    }
  }
  EXPECT_GT(sea, 1000);
}

// ---- datums ----

TEST_F(DemTest, SheetsOfTwoDatumsNeedTheDatumChosen) {
  dem::DemSpec s = few_sheets();
  s.datum_of = [](const std::string& mesh) { return mesh == "53394601" ? "jgd2000" : "jgd2011"; };
  dem::write_dem(folder("mixed"), s);
  const std::string why = failure({folder("mixed")});
  // One sheet of each is named.
  EXPECT_NE(why.find("FG-GML-5339-46-01-DEM5A"), std::string::npos) << why;
  EXPECT_NE(why.find("FG-GML-5339-46-00-DEM5A"), std::string::npos) << why;
  EXPECT_NE(why.find("--datum"), std::string::npos) << why;
  gis::DemChoice chosen;
  chosen.datum = gis::Datum::jgd2000;
  EXPECT_EQ(store({folder("mixed")}, chosen)->datum(), gis::Datum::jgd2000);

  // JGD2000 alone, and JGD2024 (JGD2011's frame) with spaces in the attribute.
  dem::DemSpec old = few_sheets({"00"});
  old.datum = "jgd2000";
  dem::write_dem(folder("old"), old);
  EXPECT_EQ(store({folder("old")})->datum(), gis::Datum::jgd2000);
  gis::DemChoice other;
  other.datum = gis::Datum::jgd2011;
  EXPECT_EQ(store({folder("old")}, other)->datum(), gis::Datum::jgd2011);
  EXPECT_TRUE(std::any_of(notes_.begin(), notes_.end(), [](const std::string& l) {
    return l.find("the sheets are on jgd2000; the results are labelled jgd2011") != std::string::npos;
  })) << "the label against the sheets is said";
  dem::DemSpec spaced = few_sheets({"00"});
  dem::Fault f{dem::Fault::Kind::srs_spacing, "53394600"};
  f.text = " fguuid: jgd2024.bl ";
  spaced.faults = {f};
  dem::write_dem(folder("spaced"), spaced);
  EXPECT_EQ(store({folder("spaced")})->datum(), gis::Datum::jgd2011);
}

// ---- damage ----

TEST_F(DemTest, DamageNamesTheFileAndEntryAndWhy) {
  using K = dem::Fault::Kind;
  struct Case {
    const char* name;
    K kind;
    std::function<void(dem::Fault&)> set;
    const char* why;
    bool zipped;
    bool late = false;  // the records start at cell 5 of row 3
  };
  const std::vector<Case> cases = {
      {"not-xml", K::not_xml, nullptr, "not XML", false},
      {"cut", K::cut_short, nullptr, "cut short", true},
      {"extra", K::extra_records, nullptr, "more records than the grid's 33750 cells", false},
      {"extra-late", K::extra_records, nullptr, "records from the start point 5 3 pass the end of the grid's 33750 cells", false, true},
      {"grid", K::bad_grid, nullptr, "does not fit the 5 m product", false},
      {"off", K::envelope_off, [](dem::Fault& f) { f.north = 1; }, "is off mesh 53394601", false},
      {"record", K::bad_record, nullptr, "has no height in metres", false},
      {"comma", K::bad_record, [](dem::Fault& f) { f.text = "地表面145.3"; }, "is not label,value", false},
      {"label", K::bad_record, [](dem::Fault& f) { f.text = "山,12.00"; }, "has an unknown label", true},
      {"twice", K::duplicate, [](dem::Fault& f) { f.different = true; }, "again, with other data than", false},
      {"bomb", K::bomb, nullptr, "declares 200000000 bytes", true},
      {"lying-bomb", K::bomb, [](dem::Fault& f) { f.lies = true; }, "", true},
  };
  for (const Case& c : cases) {
    dem::DemSpec s = few_sheets();
    s.packing = c.zipped ? dem::Packing::zips : dem::Packing::files;
    dem::Fault f{c.kind, "53394601"};
    if (c.set) c.set(f);
    s.faults = {f};
    if (c.late) {
      dem::Fault start{K::start_point, "53394601"};
      start.x = 5;
      start.y = 3;
      s.faults.push_back(start);
    }
    const fs::path dir = folder(std::string("damage-") + c.name);
    dem::write_dem(dir, s);
    const std::string why = failure({dir});
    ASSERT_FALSE(why.empty()) << c.name;
    EXPECT_NE(why.find("FG-GML-5339-46-01-DEM5A"), std::string::npos) << c.name << ": " << why;
    if (c.zipped) {
      EXPECT_NE(why.find(".zip, entry FG-GML-5339-46-01-DEM5A"), std::string::npos) << why;
    }
    EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
  }
}

// ---- whole runs ----

class DemAreaTest : public DemTest {
 protected:
  testing::RunResult area(const std::vector<std::string>& args) {
    std::vector<std::string> a = {MORLAN_GIS_EXE, "area"};
    a.insert(a.end(), args.begin(), args.end());
    return testing::run_program(a, dir_.path());
  }
};

TEST_F(DemAreaTest, AreaFromTheZipsAsDownloadedFollowsTheRuleOnOneGrid) {
  // 5 m sheets in Shift_JIS in a zip of zips, a 10 m sheet in its zip to fill the rest.
  dem::DemSpec five = few_sheets({"00", "01", "10", "11"});
  five.packing = dem::Packing::zip_of_zips;
  five.shift_jis = true;
  dem::DemSpec ten;
  ten.product = dem::Product::dem10b;
  ten.packing = dem::Packing::zips;
  ten.values = [](double lat, double lon) { return lat > 35.69 || lon > 139.79 ? NAN : rolling(lat, lon); };
  const auto five_files = dem::write_dem(folder("dl5"), five);
  const auto ten_files = dem::write_dem(folder("dl10"), ten);
  ASSERT_EQ(five_files.size(), 1u);
  const std::vector<std::string> common = {"--dem", five_files[0].string(), ten_files[0].string(),
                                           "--distance", "150", "--name", "dem", "--values", "--angles"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = common;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const auto r = area(with({"--output", folder("out").string()}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto tiled = area(with({"--tile", "64", "--output", folder("tiled").string()}));
  ASSERT_EQ(tiled.exit_code, 0) << tiled.err;
  for (const std::string s : {"_chijou", "_chika", "", "_chijou_openness", "_chika_openness"})
    EXPECT_EQ(testing::read_file(folder("out") / ("dem" + s + ".tif")),
              testing::read_file(folder("tiled") / ("dem" + s + ".tif")))
        << s;

  // The cells as the store assembles them (checked above against the terrain as one grid).
  const Area a = area_of(*store({five_files[0], ten_files[0]}));
  const Raster above = read_raster(folder("out") / "dem_chijou_openness.tif");
  const Raster below = read_raster(folder("out") / "dem_chika_openness.tif");
  ASSERT_EQ(above.rows, a.rows);
  ASSERT_EQ(above.cols, a.cols);
  // On the 5 m lattice to the last bit: 0.2" = 1/18000 degree.
  const std::array<double, 6> lattice = {static_cast<double>(a.n_west) / 18000, 1 / 18000.0, 0,
                                         static_cast<double>(a.m_north + 1) / 18000, 0, -1 / 18000.0};
  EXPECT_EQ(above.gt, lattice);
  const auto info = testing::run_program({"gdalinfo", (folder("out") / "dem.tif").string()}, dir_.path());
  EXPECT_NE(info.out.find("ID[\"EPSG\",6668]"), std::string::npos) << info.out;

  // Each point against the rule on a grid of the whole area around it, its row's cell sizes.
  std::mt19937 random(3);
  int checked = 0;
  for (int i = 0; i < 300; ++i) {
    const int y = static_cast<int>(random() % a.rows), x = static_cast<int>(random() % a.cols);
    const float h0 = a.v[static_cast<std::size_t>(y) * a.cols + x];
    const std::size_t pixel = static_cast<std::size_t>(y) * a.cols + x;
    if (std::isnan(h0)) {
      EXPECT_EQ(above.data[0][pixel], -9999.0f);
      continue;
    }
    GridGeometry g;
    g.data_ymin = g.data_ymax = (2.0 * static_cast<double>(a.m_north - y) + 1) / 36000;
    cell_sizes(g, 0.2L, 0.2L);
    const AnglePair ref = testing::reference_around(a.rows, a.cols, y, x, g, 150, [&](int yy, int xx) {
      const float h = a.v[static_cast<std::size_t>(yy) * a.cols + xx];
      return std::isnan(h) ? -999.0f : h;
    });
    EXPECT_EQ(above.data[0][pixel], static_cast<float>(ref.max)) << y << "," << x;
    EXPECT_EQ(below.data[0][pixel], static_cast<float>(ref.min)) << y << "," << x;
    ++checked;
  }
  EXPECT_GT(checked, 100);
}

TEST_F(DemAreaTest, MixedDatumsAndDamageStopTheRunBeforeAnyResult) {
  dem::DemSpec s = few_sheets({"00", "01"});
  s.datum_of = [](const std::string& mesh) { return mesh == "53394601" ? "jgd2000" : "jgd2011"; };
  s.packing = dem::Packing::zips;
  const auto files = dem::write_dem(folder("mixed"), s);
  const std::vector<std::string> args = {"--dem", folder("mixed").string(), "--distance", "100", "--name", "m"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = args;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const auto refused = area(with({"--output", folder("refused").string()}));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("sheets of two datums"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(folder("refused") / "m.tif"));
  EXPECT_TRUE(fs::is_empty(folder("refused"))) << "the work folder is left";

  const auto labelled = area(with({"--datum", "jgd2000", "--output", folder("labelled").string()}));
  ASSERT_EQ(labelled.exit_code, 0) << labelled.err;
  const auto info = testing::run_program({"gdalinfo", (folder("labelled") / "m.tif").string()}, dir_.path());
  EXPECT_NE(info.out.find("ID[\"EPSG\",4612]"), std::string::npos) << info.out;

  dem::DemSpec bad = few_sheets({"00", "01"});
  dem::Fault f{dem::Fault::Kind::bad_record, "53394601"};
  bad.faults = {f};
  dem::write_dem(folder("bad"), bad);
  const auto damaged = area({"--dem", folder("bad").string(), "--distance", "100", "--name", "b",
                             "--output", folder("damaged").string()});
  EXPECT_EQ(damaged.exit_code, 1);
  // One line, naming the file and why.
  const std::string last = damaged.err.substr(damaged.err.rfind("morlan-gis: "));
  EXPECT_NE(last.find("FG-GML-5339-46-01-DEM5A"), std::string::npos) << damaged.err;
  EXPECT_NE(last.find("has no height in metres"), std::string::npos) << damaged.err;
  EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 1) << last;
  EXPECT_TRUE(fs::is_empty(folder("damaged")));
}

// The shares carry the lattice and datum of the sheets to the merge, which reads no sheet.
TEST_F(DemAreaTest, SharesMergeToTheBytesOfOneRun) {
  dem::DemSpec s = few_sheets({"00", "01", "10"});
  s.datum = "jgd2000";
  dem::write_dem(folder("sheets"), s);
  const std::vector<std::string> args = {"--dem", folder("sheets").string(), "--distance", "120", "--name", "s",
                                         "--values", "--tile", "128"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = args;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  ASSERT_EQ(area(with({"--output", folder("one").string()})).exit_code, 0);
  for (const char* job : {"1", "0"}) {
    const auto r = area(with({"--jobs", "2", "--job", job, "--output", folder("shared").string()}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // The sheets are gone: the merge has only the shares.
  fs::remove_all(folder("sheets"));
  const auto merged = area(with({"--jobs", "2", "--merge", "--output", folder("shared").string()}));
  ASSERT_EQ(merged.exit_code, 0) << merged.err;
  for (const std::string x : {"_chijou", "_chika", "", "_chijou_openness", "_chika_openness"})
    EXPECT_EQ(testing::read_file(folder("one") / ("s" + x + ".tif")),
              testing::read_file(folder("shared") / ("s" + x + ".tif")))
        << x;
  const auto info = testing::run_program({"gdalinfo", (folder("shared") / "s.tif").string()}, dir_.path());
  EXPECT_NE(info.out.find("ID[\"EPSG\",4612]"), std::string::npos) << info.out;
}

TEST_F(DemAreaTest, BadCommandLinesCreateNothing) {
  const std::string o = folder("never").string();
  const std::vector<std::vector<std::string>> cases = {
      {"--dem", "--distance", "100", "--name", "n", "--output", o},  // no path
      {"--dem", "x.zip", "--disc", "d", "--distance", "100", "--name", "n", "--output", o},
      {"--disc", "d", "--no-fill", "--distance", "100", "--name", "n", "--output", o},
      {"--disc", "d", "--sea-level", "0", "--distance", "100", "--name", "n", "--output", o},
      {"--dem", "x.zip", "--sea-level", "0x10", "--distance", "100", "--name", "n", "--output", o},
      {"--dem", "x.zip", "--datum", "tokyo", "--distance", "100", "--name", "n", "--output", o},
  };
  for (const auto& c : cases) {
    const auto r = area(c);
    EXPECT_EQ(r.exit_code, 2) << c[0] << " " << c[1] << " " << c[2] << r.err;
    EXPECT_FALSE(fs::exists(o));
  }
  // A path that is not there is a failure of the run, naming it.
  const auto missing = area({"--dem", folder("nowhere.zip").string(), "--distance", "100", "--name", "n",
                             "--output", o});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("nowhere.zip: no such file or folder"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace morlan
