// morlan-gis: whole runs on generated discs against the console session, the GeoTIFFs and
// sidecars read back through GDAL, and every refusal of a bad command line or damaged input.
#include <gtest/gtest.h>

#include <cpl_conv.h>
#include <cpl_json.h>
#include <gdal.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disc.hpp"
#include "extraction/dialogue.hpp"
#include "extraction/extract.hpp"
#include "extraction/grid.hpp"
#include "gis/gdal_io.hpp"
#include "gis/geo.hpp"
#include "maps/bmp.hpp"
#include "gis/options.hpp"
#include "gis/results.hpp"
#include "openness/openness.hpp"
#include "run/run_observer.hpp"
#include "runtime/console.hpp"
#include "runtime/channels.hpp"
#include "support/mounted.hpp"
#include "support/raster.hpp"
#include "support/run.hpp"

namespace morlan {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

const std::vector<std::string> map_suffixes = {"_chijou", "_chika", ""};

std::vector<std::string> six_files(const std::string& name) {
  std::vector<std::string> out;
  for (const std::string& s : map_suffixes) {
    out.push_back(name + s + ".bmp");
    out.push_back(name + s + ".tfw");
  }
  return out;
}

// Two by two sheets of mountains with a sea edge and holes: cells without a point inside the
// grid and along its east side.
disc::DiscSpec sample_disc() {
  disc::DiscSpec layout;
  layout.sheets_ns = 2;
  layout.sheets_ew = 2;
  layout.terrain = disc::Terrain::mountains;
  layout.seed = 7;
  layout.sea_fraction = 0.3;
  layout.holes = 40;
  return layout;
}

struct Window {
  std::string north, south, east, west;
};

// The pixel corners of the maps of a generated disc's whole rectangle, from the mesh lattice
// alone: 2400 rows and 1600 columns to a degree, the upper-left point a pixel centre.
gis::GeoTransform lattice_of(const disc::DiscSpec& l) {
  const std::string& c = l.south_west;
  const long long north_row = std::stoll(c.substr(0, 2)) * 1600 + (c[4] - '0') * 200 + 200LL * l.sheets_ns;
  const long long west_col = (std::stoll(c.substr(2, 2)) + 100) * 1600 + (c[5] - '0') * 200;
  return {(2 * west_col - 1) / 3200.0, 0.000625, 0.0, (2 * north_row + 1) / 4800.0, 0.0, -1 / 2400.0};
}

Window window_of(const disc::DiscSpec& layout) {
  const disc::Window w = disc::covering_window(layout);
  return {w.ymax, w.ymin, w.xmax, w.xmin};
}

std::vector<std::string> run_args(const fs::path& disc, const Window& w, const std::string& distance,
                                  const std::string& name, std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {MORLAN_GIS_EXE, "run",       "--disc",  disc.string(),
                                "--north",      w.north,     "--south", w.south,
                                "--east",       w.east,      "--west",  w.west,
                                "--distance",   distance,    "--name",  name};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

testing::RunResult gis(const std::vector<std::string>& args, const fs::path& dir) {
  return testing::run_program(args, dir);
}

std::string console_answers(const fs::path& disc, const Window& w, int choice,
                            const std::string& name) {
  return disc.string() + "\n" + w.north + "\n" + w.south + "\n" + w.east + "\n" + w.west + "\n" +
         std::to_string(choice) + "\n" + name + "\n\n";
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < s.size()) {
    const std::size_t lf = s.find('\n', at);
    out.push_back(s.substr(at, lf == std::string::npos ? std::string::npos : lf - at));
    if (lf == std::string::npos) break;
    at = lf + 1;
  }
  return out;
}

std::vector<std::string> folder_listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The grid geometry and the elevations as the phases make them, in-process, for the
// reference values: the same extraction and grid as a run, in a folder of the test's own.
struct Reference {
  GridGeometry g;
  std::unique_ptr<ElevationGrid> grid = std::make_unique<ElevationGrid>(grid_limit, grid_limit);
  std::vector<std::int16_t> cells;  // of point.tmp, in its order
};

Reference reference_run(const fs::path& disc, const Window& w, const fs::path& work) {
  RunParameters p;
  p.cd_drive = disc.string();
  p.data_dir = p.cd_drive + "\\data\\";
  p.ymax = std::stod(w.north);
  p.ymin = std::stod(w.south);
  p.xmax = std::stod(w.east);
  p.xmin = std::stod(w.west);
  const fs::path before = fs::current_path();
  fs::create_directories(work);
  fs::current_path(work);
  Reference ref;
  RunObserver quiet;
  EXTRACT_WINDOW_POINTS(p, quiet);
  ref.g = DATA_RANGE_CHECK(quiet);
  LOAD_GRID(ref.g, *ref.grid, quiet);
  const std::string points = read_file("point.tmp");
  fs::current_path(before);
  for (const std::string& line : lines_of(points)) {
    int r = 0, c = 0;
    if (std::sscanf(line.c_str(), " %d , %d", &r, &c) == 2) {
      ref.cells.push_back(static_cast<std::int16_t>(r));
      ref.cells.push_back(static_cast<std::int16_t>(c));
    }
  }
  return ref;
}

// A BMP's pixels in GDAL's order (top row first), read from its bytes.
std::vector<std::uint8_t> bmp_pixels(const std::string& bmp, int& rows, int& cols) {
  auto le32 = [&](std::size_t at) {
    return static_cast<int>(static_cast<std::uint8_t>(bmp[at]) |
                            static_cast<std::uint8_t>(bmp[at + 1]) << 8);
  };
  cols = le32(18);
  rows = le32(22);
  const int row_bytes = (cols + 3) / 4 * 4;
  std::vector<std::uint8_t> px;
  for (int y = 0; y < rows; ++y) {
    const std::size_t from = 1078 + static_cast<std::size_t>(rows - 1 - y) * row_bytes;
    px.insert(px.end(), bmp.begin() + from, bmp.begin() + from + cols);
  }
  return px;
}

// gdalinfo -json of a file, as a GIS user would look at it.
CPLJSONObject gdalinfo(const fs::path& path) {
  const auto r = testing::run_program({"gdalinfo", "-json", path.string()}, path.parent_path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  CPLJSONDocument doc;
  EXPECT_TRUE(doc.LoadMemory(r.out)) << r.out;
  return doc.GetRoot();
}

struct Corners {
  double ulx, uly, lrx, lry;
};

Corners corners_of(const CPLJSONObject& info) {
  const CPLJSONObject c = info.GetObj("cornerCoordinates");
  const CPLJSONArray ul = c.GetArray("upperLeft"), lr = c.GetArray("lowerRight");
  return {ul[0].ToDouble(), ul[1].ToDouble(), lr[0].ToDouble(), lr[1].ToDouble()};
}

// gdalinfo prints corners with 7 decimals.
void expect_corners(const Corners& c, const gis::GeoTransform& t, int rows, int cols) {
  const double tol = 0.5e-7 + 1e-12;
  EXPECT_NEAR(c.ulx, t[0], tol);
  EXPECT_NEAR(c.uly, t[3], tol);
  EXPECT_NEAR(c.lrx, t[0] + cols * t[1], tol);
  EXPECT_NEAR(c.lry, t[3] + rows * t[5], tol);
}

std::string epsg_of(const CPLJSONObject& info) {
  const std::string wkt = info.GetObj("coordinateSystem").GetString("wkt");
  const std::size_t at = wkt.rfind("ID[\"EPSG\",");
  if (at == std::string::npos) return "none";
  return wkt.substr(at + 10, wkt.find(']', at) - at - 10);
}

// The six files of morlan-gis run are those of the console session with the same answers,
// for each distance; the run speaks one English line a phase on standard error only.
TEST(GisRun, SixFilesEqualTheConsoleSession) {
  testing::TempDir dir;
  const disc::DiscSpec layout = sample_disc();
  disc::write_disc(dir / "disc", layout);
  const Window w = window_of(layout);
  for (const auto& [distance, choice] :
       std::vector<std::pair<std::string, int>>{{"500", 1}, {"1000", 2}, {"250", 3}}) {
    SCOPED_TRACE(distance);
    const fs::path console_dir = dir / ("console" + distance), gis_dir = dir / ("gis" + distance);
    fs::create_directories(console_dir);
    const auto c = testing::run_morlan(console_dir, console_answers(dir / "disc", w, choice, "m"));
    ASSERT_EQ(c.exit_code, 0) << c.out;
    const auto r = gis(run_args(dir / "disc", w, distance, "m", {"--output", gis_dir.string()}),
                       dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    for (const std::string& f : six_files("m")) {
      EXPECT_EQ(read_file(gis_dir / f), read_file(console_dir / f)) << f;
    }
    // Nothing of the console's, no work file left, one line for each phase and the last.
    const std::vector<std::string> err = lines_of(r.err);
    EXPECT_EQ(err.size(), 10u) << r.err;
    for (const std::string& line : err) {
      for (unsigned char ch : line) EXPECT_LT(ch, 0x80) << line;
    }
    EXPECT_NE(r.err.find("Computing openness at " + distance + " m"), std::string::npos);
    EXPECT_EQ(folder_listing(gis_dir),
              (std::vector<std::string>{"m.bmp", "m.bmp.aux.xml", "m.tfw", "m.tif",
                                        "m_chijou.bmp", "m_chijou.bmp.aux.xml", "m_chijou.tfw",
                                        "m_chijou.tif", "m_chika.bmp", "m_chika.bmp.aux.xml",
                                        "m_chika.tfw", "m_chika.tif"}));
  }
}

// For each datum: the CRS, the size, the mesh lattice to the last bit (the world file agrees
// with it to its arithmetic), the pixels of the BMP, a COG with overviews.
TEST(GisRun, GeoTiffsPlaceTheMapsOnTheirDatum) {
  testing::TempDir dir;
  const disc::DiscSpec layout = sample_disc();
  disc::write_disc(dir / "disc", layout);
  const Window w = window_of(layout);
  const Reference ref = reference_run(dir / "disc", w, dir / "reference");
  const gis::GeoTransform t = lattice_of(layout);
  for (const auto& [datum, epsg] : std::vector<std::pair<std::string, std::string>>{
           {"", "4301"}, {"tokyo", "4301"}, {"jgd2000", "4612"}, {"jgd2011", "6668"}}) {
    SCOPED_TRACE(datum);
    const fs::path out = dir / ("out" + datum);
    std::vector<std::string> extra = {"--output", out.string()};
    if (!datum.empty()) extra.insert(extra.end(), {"--datum", datum});
    const auto r = gis(run_args(dir / "disc", w, "1000", "g", extra), dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const std::string& s : map_suffixes) {
      SCOPED_TRACE(s);
      const CPLJSONObject info = gdalinfo(out / ("g" + s + ".tif"));
      EXPECT_EQ(epsg_of(info), epsg);
      const CPLJSONArray size = info.GetArray("size");
      EXPECT_EQ(size[0].ToInteger(), ref.g.grid_cols);
      EXPECT_EQ(size[1].ToInteger(), ref.g.grid_rows);
      expect_corners(corners_of(info), t, ref.g.grid_rows, ref.g.grid_cols);
      // gdalinfo prints 16 digits: the steps as the doubles nearest 2.25 and 1.5 seconds.
      const CPLJSONArray gt = info.GetArray("geoTransform");
      EXPECT_EQ(gt[1].ToDouble(), 0.000625);
      EXPECT_EQ(gt[5].ToDouble(), -0.0004166666666667);

      const Raster tif = read_raster(out / ("g" + s + ".tif"));
      EXPECT_EQ(tif.gt, t);
      EXPECT_EQ(tif.layout, "COG");
      EXPECT_EQ(tif.compression, "DEFLATE");
      EXPECT_GE(tif.overviews, 1);
      EXPECT_EQ(tif.no_data[0], 255);
      int rows = 0, cols = 0;
      const std::vector<std::uint8_t> px = bmp_pixels(read_file(out / ("g" + s + ".bmp")), rows, cols);
      ASSERT_EQ(tif.data.size(), 1u);
      ASSERT_EQ(tif.data[0].size(), px.size());
      std::size_t differ = 0;
      for (std::size_t i = 0; i < px.size(); ++i) differ += tif.data[0][i] != px[i];
      EXPECT_EQ(differ, 0u);

      // The world file prints the centre of the upper-left pixel with 8 decimals, from the
      // grid's single-precision steps: within a hundred-thousandth of a step of the lattice.
      const std::vector<std::string> tfw = lines_of(read_file(out / ("g" + s + ".tfw")));
      EXPECT_NEAR(std::stod(tfw[4]), t[0] + t[1] / 2, 0.25e-7);
      EXPECT_NEAR(std::stod(tfw[5]), t[3] + t[5] / 2, 0.25e-7);
      EXPECT_NEAR(std::stod(tfw[0]), t[1], 0.5e-10);
      EXPECT_NEAR(std::stod(tfw[3]), t[5], 0.5e-10);
    }
  }
}

// Two overlapping windows side by side: gdalbuildvrt takes their GeoTIFFs as one grid, each
// source at whole-pixel offsets with its own size (nothing resampled), and where they overlap
// the pixels of both stand on the same cells of the mosaic.
TEST(GisRun, AdjacentWindowsShareOnePixelGrid) {
  if (!fs::exists("/usr/bin/gdalbuildvrt")) GTEST_SKIP() << "gdalbuildvrt is not installed";
  testing::TempDir dir;
  disc::DiscSpec layout;
  layout.sheets_ew = 2;
  layout.terrain = disc::Terrain::flat;
  disc::write_disc(dir / "disc", layout);
  const Window whole = window_of(layout);
  // The sheets meet at 139.875; the windows overlap by ten columns either side of it.
  const Window west = {whole.north, whole.south, "139.88125", whole.west};
  const Window east = {whole.north, whole.south, whole.east, "139.86875"};
  for (const auto& [name, w] : std::vector<std::pair<std::string, Window>>{{"w", west}, {"e", east}}) {
    const auto r = gis(run_args(dir / "disc", w, "250", name, {"--no-bmp", "--output", name}),
                       dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  const auto vrt = testing::run_program(
      {"/usr/bin/gdalbuildvrt", "m.vrt", "w/w_chijou.tif", "e/e_chijou.tif"}, dir.path());
  ASSERT_EQ(vrt.exit_code, 0) << vrt.err;
  const Raster m = read_raster(dir / "m.vrt");
  EXPECT_EQ(m.gt, lattice_of(layout));
  EXPECT_EQ(m.cols, 400);
  EXPECT_EQ(m.rows, 200);
  const std::string xml = read_file(dir / "m.vrt");
  EXPECT_NE(xml.find("<SrcRect xOff=\"0\" yOff=\"0\" xSize=\"210\" ySize=\"200\" />"),
            std::string::npos) << xml;
  EXPECT_NE(xml.find("<DstRect xOff=\"0\" yOff=\"0\" xSize=\"210\" ySize=\"200\" />"),
            std::string::npos) << xml;
  EXPECT_NE(xml.find("<DstRect xOff=\"190\" yOff=\"0\" xSize=\"210\" ySize=\"200\" />"),
            std::string::npos) << xml;
  // Each GeoTIFF on its own lattice corner, 190 columns apart.
  const gis::GeoTransform t = lattice_of(layout);
  const gis::GeoTransform a = read_raster(dir / "w" / "w_chijou.tif").gt;
  const gis::GeoTransform b = read_raster(dir / "e" / "e_chijou.tif").gt;
  EXPECT_EQ(a, t);
  EXPECT_EQ(b, (gis::GeoTransform{(std::llround(t[0] * 3200) + 2 * 190) / 3200.0, t[1], 0.0, t[3],
                                  0.0, t[5]}));
}

// The means the rule gives every cell of the reference grid, rows from north to south: NaN
// where no point lies or where no direction reaches the point (the pass's markers).
struct RuleValues {
  std::vector<float> above, below;
  std::size_t unreached = 0;  // points that no direction reaches
};

RuleValues rule_values(const Reference& ref, double distance) {
  Direction dirs[8];
  openness_directions(ref.g, openness_reaches(ref.g, distance), dirs);
  const int rows = ref.g.grid_rows, cols = ref.g.grid_cols;
  RuleValues v;
  v.above.assign(static_cast<std::size_t>(rows) * cols, NAN);
  v.below = v.above;
  for (std::size_t i = 0; i < ref.cells.size() / 2; ++i) {
    const AnglePair m =
        reference_openness(*ref.grid, ref.g, ref.cells[2 * i], ref.cells[2 * i + 1], dirs);
    const std::size_t at = static_cast<std::size_t>(rows - ref.cells[2 * i]) * cols +
                           (ref.cells[2 * i + 1] - 1);
    const bool reached = m.max != -999 && m.min != 999;
    v.unreached += !reached;
    v.above[at] = reached ? static_cast<float>(m.max) : NAN;
    v.below[at] = reached ? static_cast<float>(m.min) : NAN;
  }
  return v;
}

// The cells of a band that differ from the expected values by more than the tolerance, NaN
// expecting NoData (-9999).
std::size_t cells_off(const std::vector<float>& band, const std::vector<float>& want,
                      float tolerance = 0) {
  if (band.size() != want.size()) return std::max(band.size(), want.size());
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < want.size(); ++i)
    wrong += std::isnan(want[i]) ? band[i] != -9999.0f : !(std::fabs(band[i] - want[i]) <= tolerance);
  return wrong;
}

// Customary openness in degrees from mean elevation angles in radians: 90 minus the angle
// above ground (sign -1), 90 plus it below ground (sign +1).
std::vector<float> openness_degrees(const std::vector<float>& radians, double sign) {
  std::vector<float> out(radians.size());
  for (std::size_t i = 0; i < radians.size(); ++i)
    out[i] = static_cast<float>(90 + sign * radians[i] * 180 / M_PI);
  return out;
}

// The values' two GeoTIFFs of a run: above-ground, below-ground.
std::array<Raster, 2> read_values(const fs::path& out, const std::string& name) {
  return {read_raster(out / (name + "_chijou_openness.tif")),
          read_raster(out / (name + "_chika_openness.tif"))};
}

// --values: a single-band Float32 GeoTIFF each for above-ground and below-ground openness in
// degrees as SAGA, RVT and WhiteboxTools give it, from the means as the pass computed them (the
// openness rule on the same grid); with --angles the means themselves in radians. NoData
// exactly where no point lies; the unit, the band's description and what was computed how.
TEST(GisRun, ValuesAreThePassMeans) {
  testing::TempDir dir;
  const disc::DiscSpec layout = sample_disc();
  disc::write_disc(dir / "disc", layout);
  const Window w = window_of(layout);
  const Reference ref = reference_run(dir / "disc", w, dir / "reference");
  const RuleValues rule = rule_values(ref, 500);
  const int rows = ref.g.grid_rows, cols = ref.g.grid_cols;
  const Reaches reach = openness_reaches(ref.g, 500);

  struct Case {
    std::string what;
    std::vector<std::string> flags;
    std::array<std::string, 2> descriptions;
    std::string unit;
    std::array<std::vector<float>, 2> want;
    float tolerance;  // degrees: a float near 180 is 1.5e-5 apart from the next
  };
  const std::vector<Case> cases = {
      {"degrees",
       {"--values"},
       {"above-ground openness (degrees)", "below-ground openness (degrees)"},
       "deg",
       {openness_degrees(rule.above, -1), openness_degrees(rule.below, +1)},
       2e-5f},
      {"radians",
       {"--values", "--angles"},
       {"mean of the largest elevation angles (radians)", "mean of the smallest elevation angles (radians)"},
       "rad",
       {rule.above, rule.below},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> extra = c.flags;
    extra.insert(extra.end(), {"--output", c.what});
    const auto r = gis(run_args(dir / "disc", w, "500", "v", extra), dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::array<Raster, 2> v = read_values(dir / c.what, "v");
    for (int b = 0; b < 2; ++b) {
      SCOPED_TRACE(b == 0 ? "above-ground" : "below-ground");
      ASSERT_EQ(v[b].bands, 1);
      ASSERT_EQ(v[b].rows, rows);
      ASSERT_EQ(v[b].cols, cols);
      EXPECT_EQ(v[b].gt, gis::grid_transform(ref.g));
      EXPECT_EQ(v[b].layout, "COG");
      EXPECT_EQ(v[b].descriptions[0], c.descriptions[b]);
      EXPECT_EQ(v[b].units[0], c.unit);
      EXPECT_EQ(v[b].no_data[0], -9999);
      EXPECT_EQ(cells_off(v[b].data[0], c.want[b], c.tolerance), 0u);
      std::map<std::string, std::string> m = v[b].metadata;
      EXPECT_EQ(m["OPENNESS_DISTANCE"], "500 m");
      EXPECT_EQ(m["DATUM"].rfind("tokyo (EPSG:4301)", 0), 0u) << m["DATUM"];
      EXPECT_EQ(m["WINDOW"], "north " + w.north + ", south " + w.south + ", east " + w.east +
                                 " (excluded), west " + w.west + ", decimal degrees");
      EXPECT_EQ(m["GRID"].rfind(std::to_string(rows) + " rows by " + std::to_string(cols) + " columns of ", 0), 0u)
          << m["GRID"];
      EXPECT_EQ(m["SAMPLES"], std::to_string(reach.ns) + " north-south, " + std::to_string(reach.ew) +
                                  " east-west, " + std::to_string(reach.diag) + " diagonal");
      EXPECT_EQ(m["TIFFTAG_SOFTWARE"].rfind("morlan-gis 1.", 0), 0u) << m["TIFFTAG_SOFTWARE"];
      EXPECT_EQ(m["VALUES"].find("Yokoyama") != std::string::npos, c.unit == "deg") << m["VALUES"];
    }
    EXPECT_EQ(epsg_of(gdalinfo(dir / c.what / "v_chika_openness.tif")), "4301");
    // NoData stands where the maps are white (no point), pixel for pixel.
    int bmp_rows = 0, bmp_cols = 0;
    const std::vector<std::uint8_t> px =
        bmp_pixels(read_file(dir / c.what / "v_chijou.bmp"), bmp_rows, bmp_cols);
    ASSERT_EQ(px.size(), v[0].data[0].size());
    std::size_t mismatched = 0, white = 0;
    for (std::size_t i = 0; i < px.size(); ++i) {
      mismatched += (px[i] == 255) != (v[0].data[0][i] == -9999.0f);
      white += px[i] == 255;
    }
    EXPECT_EQ(mismatched, 0u);
    // The grid ends where the sea begins: the holes are its only cells without a point.
    EXPECT_EQ(white, 40u);
  }
}

// The customary sense of openness: on flat ground both are 90 degrees; at the bottom of a pit
// the sky is narrow (above-ground under 90) and the ground wide (below-ground over 90); on a
// peak the other way round. Every value lies within 0..180 degrees.
TEST(GisRun, OpennessIsCustomaryInDegrees) {
  testing::TempDir dir;
  struct Case {
    const char* what;
    disc::Terrain terrain;
    int above, below;  // the sign of (openness - 90) at the centre
  };
  for (const Case& c : {Case{"flat", disc::Terrain::flat, 0, 0}, Case{"pit", disc::Terrain::pit, -1, 1},
                        Case{"peak", disc::Terrain::peak, 1, -1}}) {
    SCOPED_TRACE(c.what);
    disc::DiscSpec layout;
    layout.terrain = c.terrain;
    disc::write_disc(dir / c.what, layout);
    const fs::path out = dir / (std::string(c.what) + "-out");
    const auto r = gis(run_args(dir / c.what, window_of(layout), "250", "o",
                                {"--values", "--no-bmp", "--output", out.string()}),
                       dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::array<Raster, 2> v = read_values(out, "o");
    const int signs[2] = {c.above, c.below};
    for (int b = 0; b < 2; ++b) {
      ASSERT_EQ(v[b].data.size(), 1u);
      const std::vector<float>& d = v[b].data[0];
      const float centre = d[static_cast<std::size_t>(v[b].rows / 2) * v[b].cols + v[b].cols / 2];
      EXPECT_EQ(centre > 90 ? 1 : centre < 90 ? -1 : 0, signs[b]) << "band " << b << ": " << centre;
      EXPECT_EQ(std::count_if(d.begin(), d.end(), [](float x) { return !(x >= 0 && x <= 180); }), 0);
      if (c.terrain == disc::Terrain::flat) {
        EXPECT_EQ(std::count(d.begin(), d.end(), 90.0f), static_cast<long>(d.size()));
      }
    }
  }
}

// QGIS, where it is installed, shows every GeoTIFF of a run as one grey band: the maps and each
// of the values (a GeoTIFF of two bands would open as a red and green image).
TEST(GisRun, QgisShowsEachGeoTiffAsAGreyBand) {
  testing::TempDir dir;
  const std::vector<std::string> env = {"HOME=" + dir.path().string(), "QT_QPA_PLATFORM=offscreen",
                                        "XDG_RUNTIME_DIR=" + (dir / "xdg").string()};
  fs::create_directories(dir / "xdg");
  fs::permissions(dir / "xdg", fs::perms::owner_all);
  if (testing::run_program({"python3", "-c", "import qgis.core"}, dir.path(), {}, env).exit_code != 0)
    GTEST_SKIP() << "PyQGIS is not installed (Debian: apt-get install python3-qgis)";
  disc::DiscSpec layout = sample_disc();
  disc::write_disc(dir / "disc", layout);
  const auto r = gis(run_args(dir / "disc", window_of(layout), "250", "q",
                              {"--values", "--no-bmp", "--output", "out"}),
                     dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> args = {"python3", QGIS_RENDERER_PY};
  const std::vector<std::string> files = folder_listing(dir / "out");
  for (const std::string& f : files) args.push_back((dir / "out" / f).string());
  const auto q = testing::run_program(args, dir.path(), {}, env);
  ASSERT_EQ(q.exit_code, 0) << q.err;
  std::vector<std::string> want;
  for (const std::string& f : files) want.push_back(f + " singlebandgray 1");
  EXPECT_EQ(lines_of(q.out.substr(0, q.out.find_last_not_of('\n') + 1)), want) << q.err;
  EXPECT_EQ(files.size(), 5u);
}

// A point that no direction reaches, alone in a one-point window or among points farther apart
// than the distance, has no openness: NoData, never the pass's markers -999 and 999.
TEST(GisRun, PointsNoDirectionReachesHaveNoValue) {
  testing::TempDir dir;
  const disc::DiscSpec ordinary = sample_disc();
  // A block of hills in the south-west; elsewhere a point every seventh row and column, farther
  // apart than the 250 m reach (5 rows, 4 columns, 3 diagonal steps).
  disc::DiscSpec sparse;
  sparse.values = [](int gr, int gc) {
    if (gr < 60 && gc < 60) return 1000 + 37 * gr - 23 * gc + (gr * gc) % 50;
    return gr % 7 == 0 && gc % 7 == 0 ? 500 + gr : disc::kNoData;
  };
  // One point: the westernmost of the southernmost row (half a step north of ymin).
  const Window whole = window_of(ordinary);
  auto moved = [](const std::string& v, double by) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.7f", std::stod(v) + by);
    return std::string(buf);
  };
  const Window one = {moved(whole.south, 0.0004), whole.south, moved(whole.west, 0.0003), whole.west};
  struct Case {
    const char* what;
    disc::DiscSpec layout;
    Window w;
    std::size_t unreached;  // at least
  };
  for (const Case& c : {Case{"one-point window", ordinary, one, 1},
                        Case{"sparse disc", sparse, window_of(sparse), 400}}) {
    SCOPED_TRACE(c.what);
    const fs::path d = dir / c.what;
    disc::write_disc(d / "disc", c.layout);
    const Reference ref = reference_run(d / "disc", c.w, d / "reference");
    const RuleValues rule = rule_values(ref, 250);
    EXPECT_GE(rule.unreached, c.unreached);
    const auto r = gis(run_args(d / "disc", c.w, "250", "p", {"--values", "--output", "out"}), d);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::array<Raster, 2> v = read_values(d / "out", "p");
    ASSERT_EQ(v[0].data.size(), 1u);
    ASSERT_EQ(v[1].data.size(), 1u);
    EXPECT_EQ(cells_off(v[0].data[0], openness_degrees(rule.above, -1), 2e-5f), 0u);
    EXPECT_EQ(cells_off(v[1].data[0], openness_degrees(rule.below, +1), 2e-5f), 0u);
    // Values stand beside the unreached points: the case is not all NoData.
    if (c.unreached > 1) {
      const std::vector<float>& a = v[0].data[0];
      EXPECT_GT(std::count_if(a.begin(), a.end(), [](float x) { return x != -9999.0f; }), 1000);
    }
  }
}


// --crs: the GeoTIFFs re-gridded onto JGD2011 or JGD2000 by PROJ's transformation, on the mesh
// lattice of that datum; the maps pixel for pixel where gdalwarp puts the disc-datum GeoTIFFs by
// the nearest pixel onto the same grid, the values where its bilinear puts them (NoData
// exactly where the re-gridded maps have none); moved by the datums' difference (some 460 m
// near Tokyo, not the zero shift of a ballpark transformation). The BMPs, world files and
// sidecars stay on the disc's datum, byte for byte.
TEST(GisRun, CrsRegridsTheGeoTiffsOntoTheDatum) {
  if (!fs::exists("/usr/bin/gdalwarp")) GTEST_SKIP() << "gdalwarp is not installed";
  testing::TempDir dir;
  const disc::DiscSpec layout = sample_disc();
  disc::write_disc(dir / "disc", layout);
  const Window w = window_of(layout);
  ASSERT_EQ(gis(run_args(dir / "disc", w, "500", "c", {"--values", "--output", "plain"}), dir.path()).exit_code, 0);
  const std::vector<std::string> maps = {"c_chijou.tif", "c_chika.tif", "c.tif"};
  const std::vector<std::string> values = {"c_chijou_openness.tif", "c_chika_openness.tif"};
  for (const auto& [crs, epsg] :
       std::vector<std::pair<std::string, std::string>>{{"jgd2011", "6668"}, {"jgd2000", "4612"}}) {
    SCOPED_TRACE(crs);
    const auto r = gis(run_args(dir / "disc", w, "500", "c", {"--values", "--crs", crs, "--output", crs}),
                       dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const std::string& f : six_files("c")) EXPECT_EQ(read_file(dir / crs / f), read_file(dir / "plain" / f)) << f;
    for (const std::string& s : map_suffixes) {
      const std::string aux = "c" + s + ".bmp.aux.xml";
      EXPECT_EQ(read_file(dir / crs / aux), read_file(dir / "plain" / aux)) << aux;
    }
    std::vector<std::string> files = maps;
    files.insert(files.end(), values.begin(), values.end());
    for (const std::string& f : files) {
      SCOPED_TRACE(f);
      const bool is_map = std::find(maps.begin(), maps.end(), f) != maps.end();
      const Raster ours = read_raster(dir / crs / f);
      expect_on_lattice(ours.gt);
      EXPECT_EQ(epsg_of(gdalinfo(dir / crs / f)), epsg);
      const std::string regridded = ours.metadata.count("REGRIDDED") ? ours.metadata.at("REGRIDDED") : "";
      EXPECT_EQ(regridded.rfind("from tokyo (EPSG:4301) onto " + crs + " (EPSG:" + epsg + ")", 0), 0u) << regridded;
      EXPECT_EQ(ours.layout, "COG");
      char te[4][32];
      const double box[4] = {ours.gt[0], ours.gt[3] + ours.rows * ours.gt[5], ours.gt[0] + ours.cols * ours.gt[1],
                             ours.gt[3]};
      for (int i = 0; i < 4; ++i) std::snprintf(te[i], sizeof te[i], "%.17g", box[i]);
      fs::create_directories(dir / (crs + "-gdalwarp"));
      const auto g = testing::run_program(
          {"/usr/bin/gdalwarp", "-q", "-t_srs", "EPSG:" + epsg, "-te", te[0], te[1], te[2], te[3], "-ts",
           std::to_string(ours.cols), std::to_string(ours.rows), "-r", is_map ? "near" : "bilinear",
           (dir / "plain" / f).string(), (dir / (crs + "-gdalwarp") / f).string()},
          dir.path());
      ASSERT_EQ(g.exit_code, 0) << g.err;
      const Raster theirs = read_raster(dir / (crs + "-gdalwarp") / f);
      ASSERT_EQ(theirs.data.size(), 1u);
      ASSERT_EQ(ours.data.size(), 1u);
      EXPECT_EQ(cells_off(ours.data[0], theirs.data[0]), 0u);
      EXPECT_EQ(ours.no_data[0], is_map ? 255 : -9999);
      // Moved by the datums' difference, up to the half pixel of the lattice.
      const Raster before = read_raster(dir / "plain" / f);
      const double lat = before.gt[3] + before.rows * before.gt[5] / 2;
      const double east_m = (ours.gt[0] + ours.cols * ours.gt[1] / 2 - before.gt[0] - before.cols * before.gt[1] / 2) *
                            111320 * std::cos(lat * M_PI / 180);
      const double north_m = (ours.gt[3] + ours.rows * ours.gt[5] / 2 - lat) * 110950;
      EXPECT_NEAR(std::hypot(east_m, north_m), 460, 60) << east_m << " m east, " << north_m << " m north";
    }
    // No value where the re-gridded map has no point, and a value wherever it has one.
    const std::vector<float> map = read_raster(dir / crs / "c_chijou.tif").data[0];
    for (const std::string& f : values) {
      const std::vector<float> v = read_raster(dir / crs / f).data[0];
      ASSERT_EQ(v.size(), map.size());
      std::size_t mismatched = 0;
      for (std::size_t i = 0; i < v.size(); ++i) mismatched += (map[i] == 255) != (v[i] == -9999.0f);
      EXPECT_EQ(mismatched, 0u) << f;
    }
  }
  // --crs naming the datum the GeoTIFFs are on already changes nothing.
  const auto same = gis(run_args(dir / "disc", w, "500", "c",
                                 {"--datum", "jgd2000", "--crs", "jgd2000", "--no-bmp", "--output", "same"}),
                        dir.path());
  ASSERT_EQ(same.exit_code, 0) << same.err;
  const Raster s = read_raster(dir / "same" / "c.tif");
  EXPECT_EQ(s.gt, lattice_of(layout));
  EXPECT_EQ(s.metadata.count("REGRIDDED"), 0u);
  EXPECT_EQ(epsg_of(gdalinfo(dir / "same" / "c.tif")), "4612");
}

// The closing line names every file the run wrote, and only those; the stretch advice is for
// the BMPs and comes where there are BMPs. The BMPs' sidecars give NoData 255 as the GeoTIFFs.
TEST(GisRun, ClosingLineListsTheFilesWritten) {
  testing::TempDir dir;
  disc::DiscSpec layout;
  layout.holes = 10;
  disc::write_disc(dir / "disc", layout);
  struct Case {
    std::string what;
    std::vector<std::string> flags;
    bool bmps;
  };
  for (const Case& c : {Case{"maps", {}, true}, Case{"values", {"--values"}, true},
                        Case{"no-bmp", {"--values", "--no-bmp", "--crs", "jgd2011"}, false}}) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> extra = c.flags;
    extra.insert(extra.end(), {"--output", c.what});
    const auto r = gis(run_args(dir / "disc", window_of(layout), "250", "f", extra), dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string last = lines_of(r.err.substr(0, r.err.size() - 1)).back();
    const std::string head = "Done: wrote ", in = " in " + c.what + ". A cell is ";
    ASSERT_EQ(last.rfind(head, 0), 0u) << last;
    ASSERT_NE(last.find(in), std::string::npos) << last;
    std::vector<std::string> listed;
    std::string names = last.substr(head.size(), last.find(in) - head.size());
    for (std::size_t at = 0; at <= names.size();) {
      const std::size_t comma = std::min(names.find(", ", at), names.size());
      listed.push_back(names.substr(at, comma - at));
      at = comma + 2;
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, folder_listing(dir / c.what));
    EXPECT_EQ(last.find("m high: stretch the width of the BMPs to ") != std::string::npos, c.bmps) << last;
    EXPECT_EQ(last.back(), '.');
    for (const std::string& f : listed) {
      if (f.ends_with(".bmp")) {
        EXPECT_EQ(read_raster(dir / c.what / f).no_data[0], 255) << f;
      }
    }
  }
}

// --no-bmp keeps the GeoTIFFs only, with the pixels of the maps.
TEST(GisRun, NoBmpLeavesOnlyGeoTiffs) {
  testing::TempDir dir;
  disc::DiscSpec layout;
  layout.seed = 4;
  disc::write_disc(dir / "disc", layout);
  const Window w = window_of(layout);
  // No BMP is written at all: one already there is neither in the way nor touched.
  fs::create_directories(dir / "a");
  testing::write_file(dir / "a" / "n_chika.bmp", "mine");
  const auto r = gis(run_args(dir / "disc", w, "250", "n", {"--no-bmp", "--values", "--output", "a"}),
                     dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(folder_listing(dir / "a"),
            (std::vector<std::string>{"n.tif", "n_chijou.tif", "n_chijou_openness.tif",
                                      "n_chika.bmp", "n_chika.tif", "n_chika_openness.tif"}));
  EXPECT_EQ(read_file(dir / "a" / "n_chika.bmp"), "mine");
  fs::create_directories(dir / "c");
  ASSERT_EQ(testing::run_morlan(dir / "c", console_answers(dir / "disc", w, 3, "n")).exit_code, 0);
  for (const std::string& s : map_suffixes) {
    int rows = 0, cols = 0;
    const std::vector<std::uint8_t> px = bmp_pixels(read_file(dir / "c" / ("n" + s + ".bmp")), rows, cols);
    const Raster tif = read_raster(dir / "a" / ("n" + s + ".tif"));
    ASSERT_EQ(tif.data.size(), 1u);
    EXPECT_EQ(std::vector<float>(px.begin(), px.end()), tif.data[0]) << s;
  }
}

// After georef the console's BMPs open in place: gdalinfo shows the corners of the GeoTIFF,
// the CRS of the datum, and the six files keep every byte.
TEST(Georef, SidecarsPlaceTheConsoleMaps) {
  testing::TempDir dir;
  const disc::DiscSpec layout = sample_disc();
  disc::write_disc(dir / "disc", layout);
  const Window w = window_of(layout);
  fs::create_directories(dir / "c");
  ASSERT_EQ(testing::run_morlan(dir / "c", console_answers(dir / "disc", w, 1, "s")).exit_code, 0);
  std::map<std::string, std::string> before;
  for (const std::string& f : six_files("s")) before[f] = read_file(dir / "c" / f);
  const auto run = gis(run_args(dir / "disc", w, "500", "s", {"--output", "g", "--datum", "jgd2011"}),
                       dir.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;

  const auto r = gis({MORLAN_GIS_EXE, "georef", "s", "--datum", "jgd2011", "--geotiff"}, dir / "c");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const std::string& f : six_files("s")) EXPECT_EQ(read_file(dir / "c" / f), before[f]) << f;
  for (const std::string& s : map_suffixes) {
    SCOPED_TRACE(s);
    const CPLJSONObject bmp = gdalinfo(dir / "c" / ("s" + s + ".bmp"));
    const CPLJSONObject tif = gdalinfo(dir / "c" / ("s" + s + ".tif"));
    EXPECT_EQ(bmp.GetString("driverShortName"), "BMP");
    EXPECT_EQ(read_raster(dir / "c" / ("s" + s + ".bmp")).no_data[0], 255);
    EXPECT_EQ(epsg_of(bmp), "6668");
    EXPECT_EQ(epsg_of(tif), "6668");
    // From the world file's 8 decimals, snapped to the lattice: the run's own geotransform.
    const gis::GeoTransform t = lattice_of(layout);
    EXPECT_EQ(read_raster(dir / "c" / ("s" + s + ".bmp")).gt, t);
    EXPECT_EQ(read_raster(dir / "c" / ("s" + s + ".tif")).gt, t);
    EXPECT_EQ(read_raster(dir / "g" / ("s" + s + ".tif")).gt, t);
    EXPECT_EQ(read_raster(dir / "c" / ("s" + s + ".tif")).data,
              read_raster(dir / "g" / ("s" + s + ".tif")).data);
  }
  // Again: every result is a new file, so the first sidecar stops it, and nothing changes.
  std::map<std::string, std::string> placed;
  for (const std::string& f : folder_listing(dir / "c")) placed[f] = read_file(dir / "c" / f);
  const auto again = gis({MORLAN_GIS_EXE, "georef", "s", "--geotiff"}, dir / "c");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("s_chijou.bmp.aux.xml: the file exists already"), std::string::npos)
      << again.err;
  for (const std::string& f : folder_listing(dir / "c")) EXPECT_EQ(read_file(dir / "c" / f), placed[f]);
}

// Every damaged input of georef: exit 1, one line naming the file and why, nothing written.
TEST(Georef, RefusesDamagedInputs) {
  testing::TempDir dir;
  disc::DiscSpec layout;
  disc::write_disc(dir / "disc", layout);
  const Window w = window_of(layout);
  fs::create_directories(dir / "c");
  ASSERT_EQ(testing::run_morlan(dir / "c", console_answers(dir / "disc", w, 1, "d")).exit_code, 0);
  std::map<std::string, std::string> good;
  for (const std::string& f : six_files("d")) good[f] = read_file(dir / "c" / f);
  const std::string tfw = good["d.tfw"];

  auto replace_line = [&](int line, const std::string& text) {
    std::vector<std::string> l = lines_of(tfw.substr(0, tfw.size() - 1));  // without the 1A
    l[line - 1] = text + "\r";
    std::string out;
    for (const std::string& s : l) out += s + "\n";
    return out + "\x1a";
  };
  std::string wide_bmp = good["d_chika.bmp"];
  wide_bmp[18] = static_cast<char>(201);  // width 201: header and length no longer agree
  std::string other_size = good["d.bmp"];
  other_size.resize(other_size.size() - 200);
  other_size[22] = static_cast<char>(199);  // a consistent image one row shorter
  const std::uint32_t shorter = static_cast<std::uint32_t>(other_size.size());
  for (int i = 0; i < 4; ++i) other_size[2 + i] = static_cast<char>((shorter >> (8 * i)) & 0xFF);
  std::string grey = good["d.bmp"];
  grey[54 + 4 * 10] = 11;  // a palette entry that is not grey

  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing image", [](const fs::path& d) { fs::remove(d / "d_chijou.bmp"); },
       "d_chijou.bmp: the file is missing"},
      {"missing world file", [](const fs::path& d) { fs::remove(d / "d_chika.tfw"); },
       "d_chika.tfw: the file is missing"},
      {"not a BMP", [](const fs::path& d) { testing::write_file(d / "d.bmp", "PK\x03\x04"); },
       "d.bmp: not a BMP image"},
      {"cut short",
       [&](const fs::path& d) { testing::write_file(d / "d.bmp", good["d.bmp"].substr(0, 5000)); },
       "d.bmp: the image is 5000 bytes long, its header says 41078"},
      {"header of another size",
       [&](const fs::path& d) { testing::write_file(d / "d_chika.bmp", wide_bmp); },
       "d_chika.bmp: not a map as Morlan writes it"},
      {"not the grey palette", [&](const fs::path& d) { testing::write_file(d / "d.bmp", grey); },
       "d.bmp: not a map as Morlan writes it"},
      {"zero height",
       [&](const fs::path& d) {
         std::string b = good["d.bmp"];
         b[22] = 0;
         testing::write_file(d / "d.bmp", b);
       },
       "d.bmp: width 200 and height 0 are not those of a map"},
      {"a map of another size", [&](const fs::path& d) { testing::write_file(d / "d.bmp", other_size); },
       "d.bmp: its size differs from that of d_chijou.bmp"},
      {"five lines",
       [&](const fs::path& d) { testing::write_file(d / "d.tfw", tfw.substr(0, tfw.rfind("35."))); },
       "d.tfw: a world file has 6 lines, this one 5"},
      {"a word for a number",
       [&](const fs::path& d) { testing::write_file(d / "d.tfw", replace_line(5, "east")); },
       "d.tfw: line 5 is not a number: \"east\""},
      {"another column width",
       [&](const fs::path& d) { testing::write_file(d / "d.tfw", replace_line(1, "0.0008333333")); },
       "d.tfw: line 1: a column is not 2.25 seconds of longitude"},
      {"rotated",
       [&](const fs::path& d) { testing::write_file(d / "d.tfw", replace_line(3, "0.0001")); },
       "d.tfw: lines 2 and 3: the image is rotated"},
      {"rows running north",
       [&](const fs::path& d) { testing::write_file(d / "d.tfw", replace_line(4, "0.0004166667")); },
       "d.tfw: line 4: a row is not 1.5 seconds of latitude southwards"},
      {"off the earth",
       [&](const fs::path& d) { testing::write_file(d / "d.tfw", replace_line(6, "95.00000000")); },
       "d.tfw: lines 5 and 6 place the 200 x 200 image off the earth"},
      {"off the lattice",
       [&](const fs::path& d) { testing::write_file(d / "d.tfw", replace_line(5, "139.75015000")); },
       "d.tfw: lines 5 and 6: the upper-left point is not a point of the mesh"},
      {"a FIFO for an image",
       [&](const fs::path& d) {
         fs::remove(d / "d_chika.bmp");
         ASSERT_EQ(::mkfifo((d / "d_chika.bmp").c_str(), 0600), 0);
       },
       "d_chika.bmp: not a regular file"},
      {"a FIFO for a world file",
       [&](const fs::path& d) {
         fs::remove(d / "d.tfw");
         ASSERT_EQ(::mkfifo((d / "d.tfw").c_str(), 0600), 0);
       },
       "d.tfw: not a regular file"},
      {"placed elsewhere",
       [&](const fs::path& d) { testing::write_file(d / "d.tfw", replace_line(5, "139.80000000")); },
       "d.tfw: it places the map elsewhere than d_chijou.tfw"},
      {"empty world file", [&](const fs::path& d) { testing::write_file(d / "d_chijou.tfw", ""); },
       "d_chijou.tfw: a world file has 6 lines, this one 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path d = dir / "case";
    fs::remove_all(d);
    fs::create_directories(d);
    for (const auto& [f, bytes] : good) testing::write_file(d / f, bytes);
    c.damage(d);
    // A FIFO is listed, not read: reading it would wait for a writer.
    auto contents = [&d] {
      std::map<std::string, std::string> m;
      for (const std::string& f : folder_listing(d))
        m[f] = fs::is_fifo(d / f) ? "(fifo)" : read_file(d / f);
      return m;
    };
    const std::map<std::string, std::string> damaged = contents();
    const auto r = gis({MORLAN_GIS_EXE, "georef", "d", "--geotiff"}, d);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("morlan-gis: " + c.message), std::string::npos) << r.err;
    EXPECT_EQ(contents(), damaged) << "a file was written or changed";
  }
}

// Each bad command line: its one-line message naming the option, exit 2, no file created.
TEST(GisOptions, BadCommandLinesAreRefused) {
  testing::TempDir dir;
  const std::string disc = (dir / "disc").string();
  const std::vector<std::string> base = {"--disc", disc, "--north", "35.75", "--south", "35.667",
                                         "--east", "139.875", "--west", "139.75", "--distance",
                                         "500", "--name", "x"};
  // base with option o's value replaced (or the option dropped when value is null).
  auto with = [&](const std::string& o, const char* value) {
    std::vector<std::string> a = {MORLAN_GIS_EXE, "run"};
    for (std::size_t i = 0; i < base.size(); i += 2) {
      if (base[i] == o) {
        if (value) a.insert(a.end(), {o, value});
      } else {
        a.insert(a.end(), {base[i], base[i + 1]});
      }
    }
    return a;
  };
  auto plus = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = with("", nullptr);
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // args with the value of option o set to value.
  auto set = [](std::vector<std::string> args, const std::string& o, const std::string& value) {
    args[std::find(args.begin(), args.end(), o) - args.begin() + 1] = value;
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{MORLAN_GIS_EXE}, "a command is needed"},
      {{MORLAN_GIS_EXE, "make"}, "unknown command \"make\""},
      {plus({"--colour"}), "unknown option --colour"},
      {with("--disc", nullptr), "--disc is needed"},
      {with("--name", nullptr), "--name is needed"},
      {with("--north", "north"), "--north: not a number: \"north\""},
      {with("--west", "139,75"), "--west: not a number: \"139,75\""},
      // What the dialogue's field input would read but a command line refuses: hexadecimal,
      // a number with more after it, blanks, words for infinity, the console's "D" exponent.
      {with("--south", "0x23"), "--south: not a number: \"0x23\""},
      {with("--south", "&H23"), "--south: not a number: \"&H23\""},
      {with("--north", "35.75abc"), "--north: not a number: \"35.75abc\""},
      {with("--north", " 35.75"), "--north: not a number: \" 35.75\""},
      {with("--north", "35.75 "), "--north: not a number: \"35.75 \""},
      {with("--east", "139 .875"), "--east: not a number: \"139 .875\""},
      {with("--east", "inf"), "--east: not a number: \"inf\""},
      {with("--east", "nan"), "--east: not a number: \"nan\""},
      {with("--west", "1.3975D2"), "--west: not a number: \"1.3975D2\""},
      {with("--west", "1.3975e"), "--west: not a number: \"1.3975e\""},
      {with("--west", "."), "--west: not a number: \".\""},
      {with("--west", "-"), "--west: not a number: \"-\""},
      {with("--west", ""), "--west: not a number: \"\""},
      // Plain decimals with a sign, an exponent, no digits on one side of the point: taken,
      // their values as the messages show them.
      {set(with("--north", "35.6"), "--south", "+3.5667e1"), "--south: 35.667 is not south of --north 35.6"},
      {set(with("--north", ".3E2"), "--south", "35."), "--south: 35 is not south of --north 30"},
      {set(with("--east", "1.4e+2"), "--west", "140.000"), "--west: 140 is not west of --east 140"},
      {with("--south", "35.75"), "--south: 35.75 is not south of --north 35.75"},
      {with("--north", "35.6"), "--south: 35.667 is not south of --north 35.6"},
      {with("--north", "64.5"), "--north: 64.5 and --south 35.667 are not latitudes"},
      {plus({"--north", "140"}), "--north: given twice"},
      {with("--west", "139.875"), "--west: 139.875 is not west of --east 139.875"},
      {with("--east", "60.25"), "--west: 139.75 is not west of --east 60.25"},
      {set(with("--east", "35.75"), "--west", "35.667"), "--east: 35.75 and --west 35.667 are not longitudes"},
      {with("--distance", "750"), "--distance: \"750\" is not offered (500, 1000 or 250)"},
      {with("--distance", "1"), "--distance: \"1\" is not offered"},
      {with("--name", "a,b"), "--name: a comma or colon cannot stand in a name"},
      {with("--name", "c:map"), "--name: a comma or colon cannot stand in a name"},
      {with("--name", "maps/x"), "--name: a plain file name without a folder is needed"},
      {with("--name", ""), "--name: a plain file name is needed"},
      {with("--name", " x"), "--name: a plain file name is needed"},
      {plus({"--datum", "wgs84"}), "--datum: \"wgs84\" is not offered (tokyo, jgd2000 or jgd2011)"},
      {plus({"--values=yes"}), "--values: takes no value"},
      {plus({"--angles"}), "--angles: it chooses what --values writes; give both"},
      {plus({"--crs", "tokyo"}), "--crs: \"tokyo\" is not offered (jgd2011 or jgd2000)"},
      {plus({"--crs", "EPSG:6668"}), "--crs: \"EPSG:6668\" is not offered (jgd2011 or jgd2000)"},
      {{MORLAN_GIS_EXE, "georef", "a", "--crs", "jgd2011"}, "unknown option --crs"},
      {plus({"--output"}), "--output: a value is needed"},
      {plus({"extra"}), "run: unexpected \"extra\""},
      {{MORLAN_GIS_EXE, "georef"}, "georef: the base NAME of the results is needed"},
      {{MORLAN_GIS_EXE, "georef", "a", "b"}, "georef: one NAME only"},
      {{MORLAN_GIS_EXE, "georef", "../a"}, "NAME: a plain file name of the current folder"},
      {{MORLAN_GIS_EXE, "georef", "a", "--values"}, "unknown option --values"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (std::size_t i = 1; i < c.args.size(); ++i) shown += c.args[i] + " ";
    SCOPED_TRACE(shown);
    const auto r = gis(c.args, dir.path());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("morlan-gis: " + c.message, 0), 0u) << r.err;
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
  // A correct command line for a missing disc gets as far as the catalogue.
  const auto ok = gis(with("", nullptr), dir.path());
  EXPECT_EQ(ok.exit_code, 1);
  EXPECT_NE(ok.err.find("run-time error 63 (file not found)"), std::string::npos) << ok.err;
  EXPECT_NE(ok.err.find("zumei.csv"), std::string::npos) << ok.err;

  const auto help = gis({MORLAN_GIS_EXE, "--help"}, dir.path());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("Usage: morlan-gis run --disc DIR", 0), 0u) << help.out;
  const auto version = gis({MORLAN_GIS_EXE, "--version"}, dir.path());
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out.rfind("morlan-gis 1.", 0), 0u) << version.out;
  EXPECT_NE(version.out.find("(GDAL 3."), std::string::npos) << version.out;
}

// --help tells what an operator needs before a run: the units, which window edges count, where
// the files go and every file a command can write, the values' convention, what --crs does
// and what a JGD2011 project does with maps on the Tokyo datum.
TEST(GisOptions, HelpTellsUnitsEdgesFilesAndDatums) {
  testing::TempDir dir;
  const auto help = gis({MORLAN_GIS_EXE, "--help"}, dir.path());
  ASSERT_EQ(help.exit_code, 0);
  // The help's lines are joined, so that a phrase may run over a line end.
  std::string text;
  for (const std::string& line : lines_of(help.out)) {
    const std::size_t from = line.find_first_not_of(' ');
    if (from != std::string::npos) text += line.substr(from) + " ";
  }
  for (bool georef : {false, true}) {
    gis::Options o;
    o.command = georef ? gis::Command::georef : gis::Command::run;
    o.name = "NAME";
    o.values = o.geotiff = true;
    for (const std::string& f : gis::result_files(o)) EXPECT_NE(text.find(f), std::string::npos) << f;
  }
  for (const char* phrase :
       {"decimal degrees", "in metres", "points on either limit are taken",
        "points on the west limit are taken, points on the east limit are not",
        "by default the current folder", "90 minus the mean of the largest elevation angles",
        "90 plus the mean of the smallest", "in radians", "NoData -9999", "Yokoyama",
        "--crs jgd2011|jgd2000", "by the nearest pixel, values bilinearly",
        "stay on --datum", "QGIS project on JGD2011", "460 m off", "plain decimal numbers"}) {
    EXPECT_NE(text.find(phrase), std::string::npos) << phrase;
  }
}

// Failures of the run: the size limit (no prompt), and a run-time error naming its number
// and file; a GeoTIFF of a former run stops the run before any work.
TEST(GisRun, FailuresAreOneLine) {
  testing::TempDir dir;
  disc::DiscSpec tall;
  tall.sheets_ns = 12;  // 2400 point rows
  tall.terrain = disc::Terrain::flat;
  disc::write_disc(dir / "tall", tall);
  auto r = gis(run_args(dir / "tall", window_of(tall), "500", "t", {"--output", "t"}), dir.path());
  EXPECT_EQ(r.exit_code, 1);
  const std::vector<std::string> err = lines_of(r.err);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(),
            "morlan-gis: the points of the window need more than 2200 rows or columns; choose a "
            "smaller window");
  EXPECT_EQ(r.out, "");

  disc::DiscSpec small;
  disc::write_disc(dir / "small", small);
  fs::create_directories(dir / "left");
  testing::write_file(dir / "left" / "point.tmp", "");
  r = gis(run_args(dir / "small", window_of(small), "500", "s", {"--output", "left"}), dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(lines_of(r.err).back(),
            "morlan-gis: point.tmp: a work file left by a run that did not finish; remove it and "
            "run again")
      << r.err;
  EXPECT_EQ(folder_listing(dir / "left"), std::vector<std::string>{"point.tmp"});

  fs::create_directories(dir / "old");
  testing::write_file(dir / "old" / "s_chika.tif", "");
  r = gis(run_args(dir / "small", window_of(small), "500", "s", {"--output", "old"}), dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "morlan-gis: s_chika.tif: the file exists already; remove it or choose another --name\n");
  EXPECT_EQ(folder_listing(dir / "old"), std::vector<std::string>{"s_chika.tif"});
}

// 4 x 4 sheets: a run long enough to be caught at each of its stages.
disc::DiscSpec long_run_disc(const fs::path& at) {
  disc::DiscSpec big;
  big.sheets_ns = 4;
  big.sheets_ew = 4;
  disc::write_disc(at, big);
  return big;
}

// morlan-gis started in the background with its standard error read line by line.
class Started {
 public:
  explicit Started(const std::vector<std::string>& args) {
    int err[2];
    if (::pipe(err) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(err[1], 2);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::signal(SIGINT, SIG_DFL);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(err[1]);
    fd_ = err[0];
  }
  ~Started() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Reads until text has been written; false at the end of the output.
  bool wait_for(const std::string& text) {
    char buf[256];
    while (err_.find(text) == std::string::npos) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      err_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // Holds the run still, once it has stopped, and lets it go on.
  void hold() {
    ::kill(pid_, SIGSTOP);
    int status = 0;
    ::waitpid(pid_, &status, WUNTRACED);
  }
  void go_on() { ::kill(pid_, SIGCONT); }
  // The rest of the output, then the exit code (128 + the signal when killed).
  int finish() {
    wait_for(std::string(1, '\0'));  // reads to the end
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& err() const { return err_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  std::string err_;
};

// What a run that did not finish may leave in its folder: results that are whole (every
// GeoTIFF reads to its last pixel, every BMP is as MAKE_BMP writes it), and no work file,
// temporary file or lock.
void expect_only_whole_results(const fs::path& out) {
  for (const std::string& f : folder_listing(out)) {
    SCOPED_TRACE(f);
    if (f.ends_with(".tif")) {
      const Raster r = read_raster(out / f);
      EXPECT_GT(r.rows, 0);
    } else if (f.ends_with(".bmp")) {
      EXPECT_NO_THROW(bmp::read_image(out / f));
    } else {
      EXPECT_TRUE(f.ends_with(".tfw") || f.ends_with(".bmp.aux.xml")) << "left behind";
    }
  }
}

// Ctrl+C or SIGTERM at each stage: exit 130 or 143, every result left is whole, and the work
// files are gone (they would stop the next run).
TEST(GisRun, InterruptLeavesOnlyWholeResults) {
  testing::TempDir dir;
  const disc::DiscSpec big = long_run_disc(dir / "disc");
  struct Case {
    const char* at;
    int sig, code;
    const char* last;
  };
  const Case cases[] = {
      {"Checking the extent", SIGINT, 130, "morlan-gis: interrupted"},
      {"beside the next phases", SIGINT, 130, "morlan-gis: interrupted"},
      {"Writing the GeoTIFFs", SIGINT, 130, "morlan-gis: interrupted"},
      {"Computing openness", SIGTERM, 143, "morlan-gis: stopped"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    const fs::path out = dir / ("out" + std::to_string(n++));
    Started run(run_args(dir / "disc", window_of(big), "1000", "b",
                         {"--values", "--output", out.string()}));
    ASSERT_TRUE(run.wait_for(c.at)) << run.err();
    run.signal(c.sig);
    EXPECT_EQ(run.finish(), c.code) << run.err();
    EXPECT_EQ(lines_of(run.err()).back(), c.last) << run.err();
    expect_only_whole_results(out);
    // Nothing of this run stands in the way of the next one.
    const auto again = gis(run_args(dir / "disc", window_of(big), "1000", "c",
                                    {"--output", out.string()}), dir.path());
    EXPECT_EQ(again.exit_code, 0) << again.err;
  }
}

// Killed outright while the GeoTIFFs are written: a result name holds a whole file or nothing.
TEST(GisRun, KilledRunLeavesNoCutGeoTiff) {
  testing::TempDir dir;
  const disc::DiscSpec big = long_run_disc(dir / "disc");
  Started run(run_args(dir / "disc", window_of(big), "1000", "k",
                       {"--values", "--output", (dir / "out").string()}));
  ASSERT_TRUE(run.wait_for("Writing the GeoTIFFs")) << run.err();
  run.signal(SIGKILL);
  EXPECT_EQ(run.finish(), 128 + SIGKILL);
  for (const std::string& f : folder_listing(dir / "out")) {
    if (f.ends_with(".tif")) {
      EXPECT_GT(read_raster(dir / "out" / f).rows, 0) << f;
    }
  }
}

// A second command for the same name in the same folder, while the first works: refused at
// once, and the first finishes undisturbed once it goes on.
TEST(GisRun, OneCommandAtATimePerName) {
  testing::TempDir dir;
  const disc::DiscSpec big = long_run_disc(dir / "disc");
  const fs::path out = dir / "out";
  const auto args = run_args(dir / "disc", window_of(big), "1000", "n", {"--output", out.string()});
  Started first(args);
  ASSERT_TRUE(first.wait_for("Computing openness")) << first.err();
  // Held while the second runs: a quick first run must not finish before the second looks.
  first.hold();
  const auto second = gis(args, dir.path());
  first.go_on();
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err,
            "morlan-gis: n: another morlan-gis command is writing the files of this name here; "
            "wait for it or choose another --name\n");
  EXPECT_EQ(first.finish(), 0) << first.err();
  EXPECT_EQ(folder_listing(out).size(), 12u);
  expect_only_whole_results(out);
}

// Every name the run would write, checked before any work: a file of that name in any form
// (a link to elsewhere too, GDAL's statistics sidecar of a GeoTIFF), or a name too long for
// the file system, stops the run with the folder as it was and the link's target untouched.
TEST(GisRun, ExistingOrOverlongNamesStopTheRunBeforeAnyWork) {
  testing::TempDir dir;
  disc::DiscSpec layout;
  disc::write_disc(dir / "disc", layout);
  testing::write_file(dir / "target", "outside");
  struct Case {
    std::string plant;  // empty: none
    bool link;
    std::string name, message;
  };
  const std::string long_name(240, 'n');
  const std::vector<Case> cases = {
      {"n.bmp", false, "n", "n.bmp: the file exists already; remove it or choose another --name"},
      {"n.tfw", false, "n", "n.tfw: the file exists already"},
      {"n_chika.tfw", false, "n", "n_chika.tfw: the file exists already"},
      {"n.tif.aux.xml", false, "n", "n.tif.aux.xml: the file exists already"},
      {"n_chika_openness.tif", false, "n", "n_chika_openness.tif: the file exists already"},
      {"n.bmp.aux.xml", true, "n", "n.bmp.aux.xml: the file exists already"},
      {"n_chijou.tif", true, "n", "n_chijou.tif: the file exists already"},
      {".n_chijou.tif.part", false, "n",
       ".n_chijou.tif.part: left by a run that did not finish; remove it and run again"},
      {"n.mid", false, "n",
       "n.mid: a work file left by a run that did not finish; remove it and run again"},
      {"", false, long_name, "the name is too long for this folder's file system"},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plant.empty() ? "a long name" : c.plant);
    const fs::path out = dir / ("o" + std::to_string(k++));
    fs::create_directories(out);
    if (c.link) fs::create_symlink(dir / "target", out / c.plant);
    else if (!c.plant.empty()) testing::write_file(out / c.plant, "mine");
    const std::vector<std::string> before = folder_listing(out);
    const auto r = gis(run_args(dir / "disc", window_of(layout), "250", c.name,
                                {"--values", "--output", out.string()}),
                       dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(folder_listing(out), before);
    if (!c.link && !c.plant.empty()) {
      EXPECT_EQ(read_file(out / c.plant), "mine");
    }
  }
  EXPECT_EQ(read_file(dir / "target"), "outside");

  // georef too: a sidecar planted as a link is refused, its target untouched.
  fs::create_directories(dir / "c");
  ASSERT_EQ(testing::run_morlan(dir / "c", console_answers(dir / "disc", window_of(layout), 1, "g"))
                .exit_code,
            0);
  fs::create_symlink(dir / "target", dir / "c" / "g_chika.bmp.aux.xml");
  const auto r = gis({MORLAN_GIS_EXE, "georef", "g"}, dir / "c");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("g_chika.bmp.aux.xml: the file exists already"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "c" / "g_chijou.bmp.aux.xml"));
  EXPECT_EQ(read_file(dir / "target"), "outside");
}

// A disk that fills up while GDAL writes: the error says so and names the file, and nothing is
// left under the result's name or a temporary one.
TEST(GisWrite, FullDiskLeavesNoPartialResult) {
  testing::TempDir dir;
  testing::Mounted full(dir / "full", "size=64k");
  if (!full.ok()) GTEST_SKIP() << "this machine does not let the test mount a small file system";
  gis::start_gdal();
  const gis::GeoTransform t = gis::lattice_transform(139.75, 35.75);
  // Noise does not compress: a GeoTIFF of it is far larger than the disk.
  GreyImage noise{600, 600, std::vector<std::uint8_t>(600 * 600)};
  std::uint32_t x = 1;
  for (std::uint8_t& p : noise.pixels) p = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
  try {
    gis::write_map_geotiff(dir / "full" / "m.tif", noise, {t, gis::Datum::tokyo, std::nullopt});
    ADD_FAILURE() << "no error";
  } catch (const gis::GisError& e) {
    EXPECT_EQ(e.file(), (dir / "full" / "m.tif").string());
    EXPECT_STREQ(e.what(), "the disk is full");
  }
  EXPECT_TRUE(fs::is_empty(dir / "full"));

  // A sidecar on a disk with no room left beside its image.
  GreyImage small{2, 2, {1, 2, 3, 4}};
  Grid2D<std::int16_t> cells(grid_limit, grid_limit);
  for (int r = 1; r <= 2; ++r)
    for (int c = 1; c <= 2; ++c) cells.at(r, c) = small.pixels[static_cast<std::size_t>((2 - r) * 2 + c - 1)];
  const fs::path before = fs::current_path();
  fs::current_path(dir / "full");
  bmp::write_image("s.bmp", cells, 2, 2);
  close_all();
  fs::current_path(before);
  {
    std::FILE* f = std::fopen((dir / "full" / "filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::vector<char> block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  try {
    gis::write_sidecar(dir / "full" / "s.bmp", t, gis::Datum::tokyo);
    ADD_FAILURE() << "no error";
  } catch (const gis::GisError& e) {
    EXPECT_STREQ(e.what(), "the disk is full") << e.file();
  }
  EXPECT_EQ(folder_listing(dir / "full"), (std::vector<std::string>{"filler", "s.bmp"}));
}

// A failed run says what happened in Linux terms and takes its work files with it: a window
// without a point of the disc, a sheet cut short (with the sheet's own path).
TEST(GisRun, FailedRunSaysWhatAndLeavesNoWorkFiles) {
  testing::TempDir dir;
  disc::DiscSpec layout;
  layout.short_sheet = "533946";
  disc::write_disc(dir / "disc", layout);
  // Off the disc's only sheet, and a window on it.
  const Window off = {"35.9", "35.85", "139.9", "139.8"};
  auto r = gis(run_args(dir / "disc", off, "250", "e", {"--output", "e"}), dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(lines_of(r.err).back().find("holds no point of the disc"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(dir / "e"));
  r = gis(run_args(dir / "disc", window_of(layout), "250", "s", {"--output", "s"}), dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(lines_of(r.err).back(),
            "morlan-gis: " + (dir / "disc" / "data" / "5339" / "533946.mem").string() +
                ": run-time error 54 (read past the end of the file)")
      << r.err;
  EXPECT_TRUE(fs::is_empty(dir / "s"));
}

}  // namespace
}  // namespace morlan
