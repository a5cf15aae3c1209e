// morlan-gis area: whole runs of the program on generated discs, the results read back
// through GDAL: the same bytes whatever the tiles or the shares, the console run's values
// and maps under the window geometry, the reference rule under the row geometry, the tails,
// interrupted runs, and bad command lines.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "disc.hpp"
#include "extraction/grid.hpp"
#include "openness/openness.hpp"
#include "support/raster.hpp"
#include "support/reference_point.hpp"
#include "support/run.hpp"

// Most tests here start morlan-gis as a separate process and judge it by its exit code, its
// standard error and the files it leaves. The AreaTest cases share one generated disc and keep
// their results apart by output folder and --name, since the program refuses to write over results
// that exist. Outputs are checked against each other byte for byte, against the run command,
// against gdalwarp, or against a reference calculation made point by point. The row geometry test
// writes a larger disc of its own. The interruption test goes through spawn and wait_exit, because
// it needs the process id while the program is still working.
extern char** environ;

namespace morlan {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

const std::vector<std::string> map_suffixes = {"_chijou", "_chika", ""};
// The two openness files are written only with --values, so a test that compares or looks for all
// five has to pass that option.
const std::vector<std::string> all_suffixes = {"_chijou", "_chika", "", "_chijou_openness",
                                               "_chika_openness"};

// Two by two sheets of mountains with a sea edge and holes.
disc::DiscSpec small_disc() {
  // The seed is fixed, so each call describes the same disc; ResultsAreCogsOnTheLattice relies on
  // this when it calls small_disc again and counts the land points with disc::value_at.
  disc::DiscSpec d;
  d.sheets_ns = 2;
  d.sheets_ew = 2;
  d.terrain = disc::Terrain::mountains;
  d.seed = 11;
  d.sea_fraction = 0.25;
  d.holes = 60;
  return d;
}

// The disc is written once for the whole suite and then only read. The folder is held by a static
// pointer so that it can be made in SetUpTestSuite and removed in TearDownTestSuite. A new test
// needs an output folder or a --name that no other test uses.
class AreaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    disc::write_disc(disc_path(), small_disc());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path disc_path() { return dir_->path() / "disc"; }
  static fs::path out(const std::string& name) { return dir_->path() / name; }

  // morlan-gis area on the small disc (the whole catalogue unless a window is given).
  static testing::RunResult area(const std::vector<std::string>& extra,
                                 const std::vector<std::string>& env = {}) {
    // The disc is passed ahead of the caller's options, so a refusal tested through this helper
    // comes from those options and not from a missing catalogue.
    std::vector<std::string> a = {MORLAN_GIS_EXE, "area", "--disc", disc_path().string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return testing::run_program(a, dir_->path(), {}, env);
  }

  static testing::TempDir* dir_;
};
testing::TempDir* AreaTest::dir_ = nullptr;

void expect_same_files(const fs::path& a, const fs::path& b, const std::string& name_a,
                       const std::string& name_b, const std::vector<std::string>& suffixes) {
  for (const std::string& s : suffixes) {
    const std::string x = read_file(a / (name_a + s + ".tif")), y = read_file(b / (name_b + s + ".tif"));
    // Two empty strings would compare equal, so an empty result has to fail by itself before the
    // comparison means anything.
    EXPECT_FALSE(x.empty()) << name_a << s;
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both binary files when they
    // differ.
    EXPECT_TRUE(x == y) << name_a << s << ".tif and " << name_b << s << ".tif differ";
  }
}

TEST_F(AreaTest, TheSameBytesWhateverTheTileSize) {
  // The disc has 400 rows: tiles of 64 need at least 7 strips to cover them, tiles of 200 need 2,
  // and 4096 takes the whole area in one tile. Points near a tile border look up to 700 m into the
  // neighbouring tile, which is where a tiled result would first differ.
  for (const std::string tile : {"64", "200", "4096"}) {
    const auto r = area({"--distance", "700", "--name", "t" + tile, "--values", "--tile", tile,
                         "--output", out("tiles").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  expect_same_files(out("tiles"), out("tiles"), "t64", "t200", all_suffixes);
  expect_same_files(out("tiles"), out("tiles"), "t64", "t4096", all_suffixes);
  // Only the results are left: the work folder is gone.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out("tiles"))) names.push_back(e.path().filename());
  // Three runs with five files each make 15, so a leftover work folder or any side file breaks the
  // count.
  EXPECT_EQ(names.size(), 15u);
}

TEST_F(AreaTest, ResultsAreCogsOnTheLattice) {
  const auto r = area({"--distance", "500", "--name", "cog", "--values", "--datum", "jgd2011",
                       "--output", out("cog").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The whole disc: 400 rows from the northern row of the north sheets (row 1 at 35 deg 50'),
  // 400 columns from 139 deg 45', less the sea.
  const disc::DiscSpec d = small_disc();
  for (const std::string& s : all_suffixes) {
    const fs::path path = out("cog") / ("cog" + s + ".tif");
    const Raster t = read_raster(path);
    EXPECT_EQ(t.layout, "COG") << s;
    EXPECT_GT(t.overviews, 0) << s;
    EXPECT_EQ(t.rows, 400);
    // The sea takes a quarter of the 400 columns, 0.25 * 400 = 100, and the results are cropped to
    // the 300 that remain.
    EXPECT_EQ(t.cols, 300);
    // The transform gives the outer corner of the first pixel, while the lattice gives point
    // centres, hence the half steps. The first column is centred on 223600 / 1600 = 139.75 deg and
    // its edge lies 1/3200 deg further west; the first row is centred on 86000 / 2400 = 35.8333
    // deg and its edge lies 1/4800 deg further north. The comparison is exact, so the fractions
    // are written to round once.
    const std::array<double, 6> lattice = {(2.0 * 223600 - 1) / 3200.0, 0.000625, 0,
                                           (2.0 * 86000 + 1) / 4800.0, 0, -1 / 2400.0};
    EXPECT_EQ(t.gt, lattice) << s;
    const auto info = testing::run_program({"gdalinfo", path.string()}, out("cog"));
    EXPECT_NE(info.out.find("ID[\"EPSG\",6668]"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Overviews:"), std::string::npos) << info.out;
    // Zero can be a real openness value and grey levels fill the maps' bytes, so the two kinds of
    // file mark empty points differently: -9999 in the values, 255 in the maps.
    EXPECT_EQ(t.no_data[0], s.ends_with("_openness") ? -9999.0 : 255.0);
    // The values in degrees as a run's, described as a run's are.
    if (s.ends_with("_openness")) {
      EXPECT_EQ(t.units[0], "deg");
      EXPECT_EQ(t.descriptions[0], s == "_chijou_openness" ? "above-ground openness (degrees)"
                                                           : "below-ground openness (degrees)");
      EXPECT_EQ(t.metadata.count("VALUES"), 1u);
      // rfind with start position 0 can match only at the beginning, so this tests a prefix and
      // lets any text follow it.
      EXPECT_EQ(t.metadata.at("DATUM").rfind("jgd2011 (EPSG:6668)", 0), 0u);
    }
    const auto check = testing::run_program(
        {"python3", "-m", "osgeo_utils.samples.validate_cloud_optimized_geotiff", path.string()},
        out("cog"), {}, {"PATH=/usr/bin:/bin"});
    // The validator is optional: 127 is the usual code for a command that was not found, and "No
    // module" means Python lacks the GDAL utilities. In both cases the check is passed over
    // instead of failing the test.
    if (check.exit_code != 127 && check.err.find("No module") == std::string::npos) {
      EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    }
  }
  // Every point of the land has a value, every point of the sea none.
  const Raster v = read_raster(out("cog") / "cog_chijou_openness.tif");
  std::size_t land = 0;
  for (float x : v.data[0]) land += x != -9999.0f;
  std::size_t expected = 0;
  // All 400 columns are counted, sea included, although the raster has 300. Equal counts therefore
  // also show that cropping the sea cut off no land.
  for (int gr = 0; gr < 400; ++gr)
    for (int gc = 0; gc < 400; ++gc) expected += disc::value_at(d, gr, gc) != disc::kNoData;
  EXPECT_EQ(land, expected);
}

// --crs: each result re-gridded onto the datum as gdalwarp puts the disc-datum result onto the
// same lattice (the maps by the nearest pixel, the values bilinearly), said in its metadata.
TEST_F(AreaTest, CrsRegridsTheResultsAsRunDoes) {
  if (!fs::exists("/usr/bin/gdalwarp")) GTEST_SKIP() << "gdalwarp is not installed";
  // The run without --crs, named p, is what gdalwarp gets as its source further down; the run
  // named j is the one under test.
  ASSERT_EQ(area({"--distance", "500", "--name", "p", "--values", "--output", out("crs").string()}).exit_code, 0);
  const auto r = area({"--distance", "500", "--name", "j", "--values", "--crs", "jgd2011", "--output",
                       out("crs").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const std::string& s : all_suffixes) {
    SCOPED_TRACE(s);
    const bool map = !s.ends_with("_openness");
    const Raster ours = read_raster(out("crs") / ("j" + s + ".tif"));
    EXPECT_EQ(ours.layout, "COG");
    expect_on_lattice(ours.gt);
    EXPECT_EQ(ours.metadata.count("REGRIDDED"), 1u);
    if (!map) {
      EXPECT_EQ(ours.units[0], "deg");
    }
    const auto info = testing::run_program({"gdalinfo", (out("crs") / ("j" + s + ".tif")).string()}, out("crs"));
    EXPECT_NE(info.out.find("ID[\"EPSG\",6668]"), std::string::npos);
    char te[4][32];
    // The box is in the order -te wants: west, south, east, north. gt[5] is negative, so adding
    // rows * gt[5] to the northern edge gives the southern one.
    const double box[4] = {ours.gt[0], ours.gt[3] + ours.rows * ours.gt[5], ours.gt[0] + ours.cols * ours.gt[1],
                           ours.gt[3]};
    // Seventeen significant digits bring a double back unchanged, so gdalwarp works on exactly our
    // lattice and pixels can be compared by index.
    for (int i = 0; i < 4; ++i) std::snprintf(te[i], sizeof te[i], "%.17g", box[i]);
    const fs::path theirs_path = out("crs") / ("gdalwarp" + s + ".tif");
    const auto g = testing::run_program(
        {"/usr/bin/gdalwarp", "-q", "-t_srs", "EPSG:6668", "-te", te[0], te[1], te[2], te[3], "-ts",
         std::to_string(ours.cols), std::to_string(ours.rows), "-r", map ? "near" : "bilinear",
         (out("crs") / ("p" + s + ".tif")).string(), theirs_path.string()},
        out("crs"));
    ASSERT_EQ(g.exit_code, 0) << g.err;
    const Raster theirs = read_raster(theirs_path);
    ASSERT_EQ(theirs.data.size(), 1u);
    ASSERT_EQ(ours.data[0].size(), theirs.data[0].size());
    std::size_t off = 0;
    // Nearest-pixel maps must agree exactly, as each pixel is a copy of a source pixel. Bilinear
    // values are computed by two programs in their own arithmetic, so they may differ by up to
    // 0.001 deg.
    for (std::size_t i = 0; i < ours.data[0].size(); ++i)
      off += map ? ours.data[0][i] != theirs.data[0][i]
                 : std::fabs(ours.data[0][i] - theirs.data[0][i]) > 1e-3f;
    EXPECT_EQ(off, 0u);
  }
}

// A window with its cell size at the area's mid latitude gives what the console run gives.
TEST_F(AreaTest, WindowGeometryGivesTheValuesAndMapsOfRun) {
  // The window lies inside the disc's land and spans about 0.13 * 2400 = 312 rows and 0.15 * 1600
  // = 240 columns, so tiles of 96 divide it in both directions.
  const std::vector<std::string> window = {"--north", "35.82", "--south", "35.69",
                                           "--east", "139.93", "--west", "139.78"};
  for (const std::string distance : {"500", "1000", "250"}) {
    std::vector<std::string> run = {MORLAN_GIS_EXE, "run", "--disc", disc_path().string(),
                                    "--distance", distance, "--name", "r" + distance,
                                    "--values", "--no-bmp", "--output", out("run").string()};
    run.insert(run.end(), window.begin(), window.end());
    const auto rr = testing::run_program(run, out(""));
    ASSERT_EQ(rr.exit_code, 0) << rr.err;
    std::vector<std::string> args = {"--distance", distance, "--name", "a" + distance,
                                     "--values", "--geometry", "window", "--tile", "96",
                                     "--output", out("win").string()};
    args.insert(args.end(), window.begin(), window.end());
    const auto ra = area(args);
    ASSERT_EQ(ra.exit_code, 0) << ra.err;
    for (const std::string& s : all_suffixes) {
      const Raster a = read_raster(out("win") / ("a" + distance + s + ".tif"));
      const Raster b = read_raster(out("run") / ("r" + distance + s + ".tif"));
      // Sizes and band counts are asserted first, since the loop below indexes both rasters by the
      // same band number.
      ASSERT_EQ(a.rows, b.rows);
      ASSERT_EQ(a.cols, b.cols);
      ASSERT_EQ(a.bands, b.bands);
      for (int band = 0; band < a.bands; ++band)
        EXPECT_TRUE(a.data[band] == b.data[band]) << distance << s << " band " << band + 1;
      EXPECT_EQ(a.gt, b.gt);
    }
  }
}

// Shares run as separate processes, in any order, then the merge: the one run's bytes, with
// and without tails.
TEST_F(AreaTest, SharesMergeToTheBytesOfOneRun) {
  for (const std::string tails : {"0", "3"}) {
    const std::vector<std::string> common = {"--distance", "1500", "--values", "--tile", "128",
                                             "--tails", tails};
    // Puts the common options in front of the given ones. The single run, the shares and the merge
    // all go through it, so they cannot drift apart in an option that would change the result.
    auto with = [&](std::vector<std::string> more) {
      more.insert(more.begin(), common.begin(), common.end());
      return more;
    };
    const auto one = area(with({"--name", "one" + tails, "--output", out("one").string()}));
    ASSERT_EQ(one.exit_code, 0) << one.err;
    const std::string shares = out("shares" + tails).string();
    const std::vector<std::string> name = {"--name", "s", "--output", shares, "--jobs", "4"};
    auto share = [&](std::vector<std::string> more) {
      std::vector<std::string> a = with(name);
      a.insert(a.end(), more.begin(), more.end());
      return a;
    };
    // The merge refuses while a share is missing, and makes nothing.
    ASSERT_EQ(area(share({"--job", "2"})).exit_code, 0);
    auto early = area(share({"--merge"}));
    EXPECT_EQ(early.exit_code, 1);
    EXPECT_NE(early.err.find("share 0 of 4 has not finished"), std::string::npos) << early.err;
    EXPECT_FALSE(fs::exists(fs::path(shares) / "s.tif"));
    // The index from the schedulers' variables too.
    ASSERT_EQ(area(share({}), {"SLURM_ARRAY_TASK_ID=0"}).exit_code, 0);
    ASSERT_EQ(area(share({"--job", "3"})).exit_code, 0);
    ASSERT_EQ(area(share({}), {"JOB_COMPLETION_INDEX=1"}).exit_code, 0);
    const auto merged = area(share({"--merge"}));
    ASSERT_EQ(merged.exit_code, 0) << merged.err;
    expect_same_files(out("one"), shares, "one" + tails, "s", all_suffixes);
    // The shares need their work folder until the merge has succeeded; after that it has to be
    // gone.
    EXPECT_FALSE(fs::exists(fs::path(shares) / "s.area-work"));
  }
}

TEST_F(AreaTest, MergeRefusesSharesOfOtherOptions) {
  const std::string shares = out("mixed").string();
  auto share = [&](const std::string& distance, const std::string& job) {
    return area({"--distance", distance, "--name", "m", "--output", shares, "--jobs", "2", "--job", job});
  };
  ASSERT_EQ(share("600", "0").exit_code, 0);
  ASSERT_EQ(share("800", "1").exit_code, 0);
  // The merge repeats the options of share 0, so share 1, made with 800 instead of 600, is the one
  // it must name.
  const auto merged = area({"--distance", "600", "--name", "m", "--output", shares, "--jobs", "2", "--merge"});
  EXPECT_EQ(merged.exit_code, 1);
  EXPECT_NE(merged.err.find("share 1 was made with other options"), std::string::npos) << merged.err;
  EXPECT_FALSE(fs::exists(fs::path(shares) / "m.tif"));
}

// With tails the stretch limits leave that share of the points at each end of the scale.
TEST_F(AreaTest, TailsPutTheirShareAtEachEnd) {
  for (const std::string tails : {"0", "5"}) {
    ASSERT_EQ(area({"--distance", "1000", "--name", "k" + tails, "--tails", tails, "--output",
                    out("tails").string()})
                  .exit_code,
              0);
  }
  for (const std::string& s : {std::string("_chijou"), std::string("_chika")}) {
    auto ends = [&](const std::string& tails) {
      const Raster r = read_raster(out("tails") / ("k" + tails + s + ".tif"));
      double points = 0, light = 0, dark = 0;
      for (float p : r.data[0]) {
        // 255 marks points without a value. They are left out of the total too, so both results
        // are shares of the valued points only.
        if (p == 255) continue;
        ++points;
        // The maps store 255 minus the grey level: level 1 is stored as 254 and level 254 as 1.
        light += p == 254;  // grey level 1: the lowest bins
        dark += p == 1;     // grey level 254: the highest bins
      }
      return std::pair(light / points, dark / points);
    };
    const auto [light0, dark0] = ends("0");
    const auto [light5, dark5] = ends("5");
    EXPECT_LT(light0, 0.05) << s;
    EXPECT_LT(dark0, 0.05) << s;
    // Five percent of the points must reach each end at least; the bound of 9 percent below leaves
    // room for points that share an end level without being part of the tail. The limits for tails
    // 0 show that the terrain alone does not fill the ends.
    EXPECT_GE(light5, 0.05) << s;
    EXPECT_GE(dark5, 0.05) << s;
    EXPECT_LT(light5, 0.09) << s;
    EXPECT_LT(dark5, 0.09) << s;
  }
}

// ---- the row geometry against the rule, on an area larger than a console window ----

double row_latitude_of(int m) { return static_cast<double>(m) / 2400.0; }

TEST(AreaRowGeometry, EachPointFollowsTheRuleWithItsRowsCellSizes) {
  testing::TempDir dir;
  // The heights come from d.values in tenths of a metre, from 2000 to 8880, that is 200 m to 888
  // m, with about one point in 97 a hole. The same function feeds the reference below, so nothing
  // is read back from the disc to get the expected values.
  disc::DiscSpec d;
  d.south_west = "523970";  // 35.25 deg north: across primary mesh edges north and east
  d.sheets_ns = 12;
  d.sheets_ew = 12;
  // Coarse terrain: ridges and holes that reach across tile edges.
  d.values = [](int gr, int gc) {
    if ((gr * 7 + gc * 3) % 97 == 0) return disc::kNoData;
    return static_cast<int>(5000 + 3000 * std::sin(gr * 0.013) * std::cos(gc * 0.021) +
                            ((gr * 31 + gc * 17) % 23) * 40);
  };
  disc::write_disc(dir / "disc", d);
  const auto r = testing::run_program({MORLAN_GIS_EXE, "area", "--disc", (dir / "disc").string(),
                                       "--distance", "400", "--name", "big", "--values",
                                       "--angles", "--tile", "700", "--output", (dir / "out").string()},
                                      dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Raster above = read_raster(dir / "out" / "big_chijou_openness.tif");
  const Raster below = read_raster(dir / "out" / "big_chika_openness.tif");
  const Raster& v = above;
  const int rows = 12 * disc::kSheetPoints, cols = 12 * disc::kSheetPoints;
  ASSERT_EQ(v.rows, rows);
  ASSERT_EQ(v.cols, cols);
  // Lattice row of global row gr: the south-west sheet's southern row lies one step north of
  // its south edge (35.25 deg: m = 84600).
  const int m_south = 84600 + 1;
  // The division is done in long double and rounded to double and then to float. Keep these steps:
  // the results are compared for exact equality, and another rounding path could change the last
  // bit of a height.
  auto elevation = [&](int gr, int gc) {
    const int t = d.values(gr, gc);
    return t == disc::kNoData ? -999.0f
                              : static_cast<float>(static_cast<double>(static_cast<long double>(t) / 10));
  };
  // The constant seed brings the same points back on a rerun, so a reported failure can be
  // repeated.
  std::mt19937 random(5);
  int checked = 0;
  for (int i = 0; i < 400; ++i) {
    // Many near the edges of the area and of the tiles.
    int gr = static_cast<int>(random() % rows), gc = static_cast<int>(random() % cols);
    if (i % 4 == 0) gr = static_cast<int>(random() % 30);
    if (i % 4 == 1) gc = cols - 1 - static_cast<int>(random() % 30);
    if (i % 4 == 2) gr = 700 * (1 + static_cast<int>(random() % 3)) + static_cast<int>(random() % 9) - 4;
    const float h0 = elevation(gr, gc);
    // Global rows count from the south, raster rows from the north. With 2400 rows, gr = 0 is
    // raster row 2399 and gr = 2399 is raster row 0.
    const std::size_t pixel = static_cast<std::size_t>(rows - 1 - gr) * cols + gc;
    // A hole has no openness of its own and must come out as no data. It is not counted as
    // checked.
    if (h0 == -999.0f) {
      EXPECT_EQ(v.data[0][pixel], -9999.0f);
      continue;
    }
    // The rule on a grid of the whole area around the point, the cell sizes of its row.
    GridGeometry g;
    // With both bounds on the same latitude, cell_sizes can only work out the cell for this one
    // row, which is the rule the row geometry follows.
    g.data_ymin = g.data_ymax = row_latitude_of(m_south + gr);
    cell_sizes(g);
    // The reference counts rows from the north as the raster does, so the row is flipped on the
    // way in and the accessor flips it back for elevation. The 400 is the --distance of the run
    // above.
    const AnglePair ref = testing::reference_around(rows, cols, rows - 1 - gr, gc, g, 400,
                                                    [&](int y, int x) { return elevation(rows - 1 - y, x); });
    EXPECT_EQ(above.data[0][pixel], static_cast<float>(ref.max)) << gr << "," << gc;
    EXPECT_EQ(below.data[0][pixel], static_cast<float>(ref.min)) << gr << "," << gc;
    ++checked;
  }
  // Only about one draw in 97 should hit a hole, so far more than 300 points remain. The bound
  // keeps the test from passing with hardly anything compared.
  EXPECT_GT(checked, 300);
}

// ---- interrupted runs ----

int spawn(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  // The pointers refer into argv's own strings, which outlive the call. posix_spawn takes char*
  // for historical reasons and does not change the text.
  for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output goes to /dev/null because nobody reads it while the test waits; a pipe left unread
  // could fill up and block the program.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, a[0], &actions, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Blocks until the child ends, with no time limit. A death by signal is reported as 128 plus its
// number, the same convention as RunResult::exit_code.
int wait_exit(int pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(AreaTest, AnInterruptedRunLeavesNoResultAndARerunStartsClean) {
  const fs::path dir = out("stopped");
  // The long distance and the small tiles make the run last, so that the signal arrives while
  // tiles are still to be computed.
  const std::vector<std::string> argv = {MORLAN_GIS_EXE, "area", "--disc", disc_path().string(),
                                         "--distance", "9000", "--name", "x", "--values",
                                         "--tile", "64", "--output", dir.string()};
  for (const int sig : {SIGINT, SIGKILL}) {
    const int pid = spawn(argv);
    ASSERT_GT(pid, 0);
    // Stopped once it has computed a tile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(dir / "x.area-work" / "share-0-of-1" / "tile-0.bin") &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    kill(pid, sig);
    const int code = wait_exit(pid);
    // SIGINT gives 130 whether the program catches it and exits with that code or dies from it,
    // since 128 + 2 is the same number. SIGKILL gives 137.
    EXPECT_EQ(code, sig == SIGINT ? 130 : 128 + SIGKILL);
    for (const std::string& s : all_suffixes) EXPECT_FALSE(fs::exists(dir / ("x" + s + ".tif"))) << s;
  }
  // SIGKILL cannot be caught, so the run before this one had no chance to tidy up. The rerun uses
  // the same folder and name and must finish in spite of what was left there.
  const auto rerun = testing::run_program(argv, dir);
  ASSERT_EQ(rerun.exit_code, 0) << rerun.err;
  for (const std::string& s : all_suffixes) EXPECT_TRUE(fs::exists(dir / ("x" + s + ".tif"))) << s;
  EXPECT_FALSE(fs::exists(dir / "x.area-work"));
  // A second run refuses the results that exist, before any work.
  const auto again = testing::run_program(argv, dir);
  // Code 1 is a refusal of a well-formed command; a bad command line gives 2, as the next test
  // checks.
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;
  EXPECT_FALSE(fs::exists(dir / "x.area-work"));
}

TEST_F(AreaTest, BadCommandLinesCreateNothing) {
  const std::string o = out("never").string();
  // Shares are numbered from 0, so --job 4 of --jobs 4 is already out of range. One case has
  // latitude and longitude swapped, and the last asks for --angles without the --values it goes
  // with.
  const std::vector<std::vector<std::string>> cases = {
      {"--distance", "1000", "--output", o},                                  // no name
      {"--name", "n", "--output", o},                                         // no distance
      {"--distance", "10", "--name", "n", "--output", o},                     // too short
      {"--distance", "20000", "--name", "n", "--output", o},                  // too long
      {"--distance", "far", "--name", "n", "--output", o},
      {"--distance", "1000", "--name", "a/b", "--output", o},
      {"--distance", "1000", "--name", "a,b", "--output", o},
      {"--distance", "1000", "--name", "n", "--north", "36", "--output", o},  // half a window
      {"--distance", "1000", "--name", "n", "--north", "35", "--south", "36", "--east", "140",
       "--west", "139", "--output", o},
      {"--distance", "1000", "--name", "n", "--north", "140", "--south", "139", "--east", "36",
       "--west", "35", "--output", o},
      {"--distance", "1000", "--name", "n", "--geometry", "sphere", "--output", o},
      {"--distance", "1000", "--name", "n", "--tile", "8", "--output", o},
      {"--distance", "1000", "--name", "n", "--tile", "1e3", "--output", o},
      {"--distance", "1000", "--name", "n", "--tails", "50", "--output", o},
      {"--distance", "1000", "--name", "n", "--tails", "-1", "--output", o},
      {"--distance", "1000", "--name", "n", "--datum", "wgs84", "--output", o},
      {"--distance", "1000", "--name", "n", "--jobs", "4", "--output", o},    // which share?
      {"--distance", "1000", "--name", "n", "--jobs", "4", "--job", "4", "--output", o},
      {"--distance", "1000", "--name", "n", "--job", "1", "--output", o},
      {"--distance", "1000", "--name", "n", "--merge", "--output", o},
      {"--distance", "1000", "--name", "n", "--jobs", "2", "--job", "1", "--merge", "--output", o},
      {"--distance", "1000", "--name", "n", "--bogus", "--output", o},
      {"--distance", "1000", "--name", "n", "--values=1", "--output", o},
      {"--distance", "1000", "--name", "n", "--angles", "--output", o},
  };
  for (const auto& c : cases) {
    const auto r = area(c);
    std::string line;
    for (const std::string& a : c) line += a + " ";
    EXPECT_EQ(r.exit_code, 2) << line << r.err;
    EXPECT_NE(r.err.find("morlan-gis: "), std::string::npos) << line;
    // All cases name the same output folder, so one created by an early case makes the later ones
    // fail too; the first failure reported is the one to look at.
    EXPECT_FALSE(fs::exists(o)) << line;
  }
  // Without --disc the catalogue cannot be found at all.
  const auto r = testing::run_program({MORLAN_GIS_EXE, "area", "--distance", "1000", "--name", "n"},
                                      out(""));
  EXPECT_EQ(r.exit_code, 2);
}

}  // namespace
}  // namespace morlan
