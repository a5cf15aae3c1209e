// Whole runs of the program on generated discs, answered the way an operator answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <tuple>
#include <string>

#include "disc.hpp"
#include "support/run.hpp"

namespace morlan {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::sjis;

std::string answers(const fs::path& disc, const std::string& window, int distance,
                    const std::string& name) {
  return disc.string() + "\n" + window + std::to_string(distance) + "\n" + name + "\n\n";
}

// The nine sheets around 533946, 533946 in the middle.
disc::DiscSpec nine_sheets() {
  disc::DiscSpec layout;
  layout.south_west = disc::neighbour("533946", -1, -1);
  layout.sheets_ns = 3;
  layout.sheets_ew = 3;
  layout.seed = 3;
  return layout;
}

const std::string known_window = "35.7500001\n35.667\n139.875\n139.75\n";

std::uint32_t le32(const std::string& s, std::size_t at) {
  return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8 |
         static_cast<std::uint8_t>(s[at + 2]) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3])) << 24;
}

std::size_t count_lines(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// With a leftover point.tmp the run stops when the grid is loaded, which leaves the
// extraction's point.txt behind for inspection.
TEST(Extraction, KnownWindowOverNineSheets) {
  testing::TempDir dir;
  const disc::DiscSpec layout = nine_sheets();
  disc::write_disc(dir / "disc", layout);
  fs::create_directory(dir / "run");
  testing::write_file(dir / "run" / "point.tmp", "");
  const auto r = testing::run_morlan(dir / "run", answers(dir / "disc", known_window, 1, "k"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find(sjis("エラー[64]")), std::string::npos) << r.out;

  // Sheets read: 533946 and the five neighbours that touch the window; not the three south.
  for (auto [dn, de, shown] : {std::tuple{0, 0, true}, {1, 0, true}, {1, 1, true}, {0, 1, true},
                               {0, -1, true}, {1, -1, true}, {-1, -1, false}, {-1, 0, false},
                               {-1, 1, false}}) {
    const std::string code = disc::neighbour("533946", dn, de);
    const std::string line = "\\data\\" + code.substr(0, 4) + "\\" + code + ".mem  ";
    EXPECT_EQ(r.out.find(line) != std::string::npos, shown) << code;
  }

  const std::string points = read_file(dir / "run" / "point.txt");
  ASSERT_EQ(count_lines(points), 40000u);
  ASSERT_EQ(points.size(), 40000u * 39 + 1);
  EXPECT_EQ(points.back(), '\x1a');
  // Sheet 533946 is the middle one: global rows 200..399 and columns 200..399.
  auto elevation_text = [&](int gr, int gc) {
    const int v = disc::value_at(layout, gr, gc);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%7.1f", v / 10.0);
    return std::string(buf);
  };
  EXPECT_EQ(points.substr(0, 39),
            " 139.750000000,  35.750000012," + elevation_text(399, 200) + "\r\n");
  EXPECT_EQ(points.substr(points.size() - 40, 39),
            " 139.874375009,  35.667083344," + elevation_text(200, 399) + "\r\n");
}

// A window of two rows and three columns whose bytes can be worked out by hand: a hole and
// a negative elevation among them.
TEST(Extraction, SmallWindowByteForByte) {
  disc::DiscSpec layout;
  layout.values = [](int gr, int gc) {
    if (gr == 199 && gc == 2) return disc::kNoData;
    if (gr == 198 && gc == 1) return -999;
    return 1000 + 10 * gr + gc;
  };
  const std::string window = "35.7500001\n35.7494\n139.751875\n139.75\n";

  testing::TempDir first;
  disc::write_disc(first / "disc", layout);
  testing::write_file(first / "point.tmp", "");  // stops the run right after the extraction
  auto r = testing::run_morlan(first.path(), answers(first / "disc", window, 1, "s"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(read_file(first / "point.txt"),
            " 139.750000000,  35.750000012,  299.0\r\n"
            " 139.750625000,  35.750000012,  299.1\r\n"
            " 139.750000000,  35.749583346,  298.0\r\n"
            " 139.750625000,  35.749583346,  -99.9\r\n"
            " 139.751250000,  35.749583346,  298.2\r\n\x1a");

  testing::TempDir second;
  disc::write_disc(second / "disc", layout);
  testing::write_file(second / "s.mid", "");  // stops the run when the openness file is made
  r = testing::run_morlan(second.path(), answers(second / "disc", window, 1, "s"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find(sjis(":エラー[64]")), std::string::npos) << r.out;
  EXPECT_EQ(read_file(second / "point.tmp"),
            " 2 , 1 \r\n 2 , 2 \r\n 1 , 1 \r\n 1 , 2 \r\n 1 , 3 \r\n\x1a");
  EXPECT_FALSE(fs::exists(second / "point.txt"));
}

// In the above-ground map a pit's bottom is dark (it looks up everywhere) and a peak's top
// is light; on the border, where only the directions inward count, it is the other way round.
TEST(Run, PitAndPeakShowOppositeSigns) {
  for (auto terrain : {disc::Terrain::pit, disc::Terrain::peak}) {
    testing::TempDir dir;
    disc::DiscSpec layout;
    layout.terrain = terrain;
    disc::write_disc(dir / "disc", layout);
    const disc::Window w = disc::covering_window(layout);
    const auto r = testing::run_morlan(dir.path(), answers(dir / "disc", w.lines(), 3, "t"));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const std::string bmp = read_file(dir / "t_chijou.bmp");
    ASSERT_EQ(bmp.size(), 1078u + 200 * 200);
    const auto pixel = [&](int row, int col) {
      return static_cast<std::uint8_t>(bmp[1078 + (row - 1) * 200 + (col - 1)]);
    };
    if (terrain == disc::Terrain::pit) {
      EXPECT_LT(pixel(100, 100), pixel(1, 100));
    } else {
      EXPECT_GT(pixel(100, 100), pixel(1, 100));
    }
  }
}

TEST(Run, NineSheetsMakesSixFilesAndNothingElse) {
  testing::TempDir dir;
  disc::write_disc(dir / "disc", nine_sheets());
  fs::create_directory(dir / "run");
  const auto r = testing::run_morlan(dir / "run", answers(dir / "disc", known_window, 1, "map"));
  ASSERT_EQ(r.exit_code, 0) << r.out;

  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "run")) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"map.bmp", "map.tfw", "map_chijou.bmp",
                                          "map_chijou.tfw", "map_chika.bmp", "map_chika.tfw"}));

  for (const char* base : {"map", "map_chijou", "map_chika"}) {
    const std::string bmp = read_file(dir / "run" / (std::string(base) + ".bmp"));
    ASSERT_EQ(bmp.size(), 1078u + 200 * 200) << base;
    EXPECT_EQ(le32(bmp, 2), bmp.size());
    EXPECT_EQ(le32(bmp, 18), 200u);
    EXPECT_EQ(le32(bmp, 22), 200u);
    EXPECT_EQ(read_file(dir / "run" / (std::string(base) + ".tfw")),
              "0.0006250000\r\n-0.0000000000\r\n0.0000000000\r\n-0.0004166667\r\n"
              "139.75000000\r\n35.75000001\r\n\x1a");
  }
  // Every point has data, so no pixel is pure white, and the levels 1..254 never give 0.
  const std::string bmp = read_file(dir / "run" / "map_chijou.bmp");
  for (std::size_t i = 1078; i < bmp.size(); ++i) {
    const auto v = static_cast<std::uint8_t>(bmp[i]);
    ASSERT_TRUE(v >= 1 && v <= 254) << i;
  }

  const std::string report = sjis("photoshopなどで幅を") + " 122.3" +
                             sjis("% に　拡大設定してください。");
  EXPECT_NE(r.out.find(report), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(sjis("処理終了")), std::string::npos);
}

TEST(Run, ImagesOpenInRealReaders) {
  if (testing::run_program({"/usr/bin/identify", "-version"}, fs::current_path()).exit_code != 0 ||
      testing::run_program({"/usr/bin/gdalinfo", "--version"}, fs::current_path()).exit_code != 0)
    GTEST_SKIP() << "ImageMagick identify or GDAL gdalinfo is not installed";
  testing::TempDir dir;
  disc::DiscSpec layout;
  layout.sheets_ew = 2;
  layout.sea_fraction = 0.25;
  disc::write_disc(dir / "disc", layout);
  fs::create_directory(dir / "run");
  const disc::Window w = disc::covering_window(layout);
  const auto r = testing::run_morlan(dir / "run", answers(dir / "disc", w.lines(), 3, "w"));
  ASSERT_EQ(r.exit_code, 0) << r.out;

  const auto id = testing::run_program(
      {"/usr/bin/identify", "-format", "%m %w %h %z %[type]", "w_chika.bmp"}, dir / "run");
  ASSERT_EQ(id.exit_code, 0) << id.err;
  // The sea on the east has no points, so the grid ends where the land ends.
  EXPECT_EQ(id.out.rfind("BMP", 0), 0u) << id.out;
  EXPECT_NE(id.out.find(" 300 200 8 "), std::string::npos) << id.out;
  EXPECT_NE(id.out.find("Grayscale"), std::string::npos) << id.out;

  fs::copy_file(dir / "run" / "w.tfw", dir / "run" / "w.wld");
  const auto info = testing::run_program({"/usr/bin/gdalinfo", "w.bmp"}, dir / "run");
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_NE(info.out.find("Upper Left  ( 139.7496875,  35.7502083)"), std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("Pixel Size = (0.000625000000000,-0.000416666700000)"),
            std::string::npos)
      << info.out;
}

TEST(Run, SingleCellWindowMakesItsMaps) {
  testing::TempDir dir;
  disc::DiscSpec layout;
  disc::write_disc(dir / "disc", layout);
  fs::create_directory(dir / "run");
  // One point: row 100, column 100 of 533946.
  const double lat = 35.75000001241764 - 99 * 0.00041666667675599456;
  const double lon = 139.75 + 99 * 0.0006250000442378223;
  char window[128];
  std::snprintf(window, sizeof window, "%.10f\n%.10f\n%.10f\n%.10f\n", lat + 1e-7, lat - 1e-7,
                lon + 1e-7, lon - 1e-7);
  const auto r = testing::run_morlan(dir / "run", answers(dir / "disc", window, 2, "one"));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::string bmp = read_file(dir / "run" / "one.bmp");
  ASSERT_EQ(bmp.size(), 1078u + 4);
  // Bin 0 of every kind: grey level 1, stored as 254, then three padding bytes.
  EXPECT_EQ(bmp.substr(1078), std::string("\xfe\0\0\0", 4));
}

TEST(Run, LeftoversOfAnInterruptedRunStopWithError64) {
  for (const char* leftover : {"point.txt", "point.tmp", "x.mid", "x_chijou.txt", "x_chika.txt",
                               "x.txt", "x_chijou.bmp", "x_chika.tfw", "x.bmp"}) {
    testing::TempDir dir;
    disc::DiscSpec layout;
    disc::write_disc(dir / "disc", layout);
    fs::create_directory(dir / "run");
    testing::write_file(dir / "run" / leftover, "left");
    const disc::Window w = disc::covering_window(layout);
    const auto r = testing::run_morlan(dir / "run", answers(dir / "disc", w.lines(), 3, "x"));
    EXPECT_EQ(r.exit_code, 1) << leftover;
    EXPECT_NE(r.out.find(sjis(":エラー[64]")), std::string::npos) << leftover << r.out;
    EXPECT_NE(r.out.find(leftover), std::string::npos) << leftover;  // the report names it
    EXPECT_EQ(read_file(dir / "run" / leftover), "left") << leftover;
  }
}

// A window whose points need more than 2200 rows: the size-limit prompt after the range
// check, then the run ends (exit 1) with point.txt kept and no map made.
TEST(Run, WindowOverTheSizeLimitEndsAtItsPrompt) {
  testing::TempDir dir;
  disc::DiscSpec tall;
  tall.sheets_ns = 12;  // 2400 point rows
  tall.terrain = disc::Terrain::flat;
  disc::write_disc(dir / "disc", tall);
  fs::create_directory(dir / "run");
  const disc::Window w = disc::covering_window(tall);
  const auto r = testing::run_morlan(dir / "run", answers(dir / "disc", w.lines(), 1, "t"));
  EXPECT_EQ(r.exit_code, 1) << r.out;
  const std::string tail = sjis("データ範囲チェック\r\n処理範囲が大きすぎます。エラー? \r\n");
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  const std::string points = read_file(dir / "run" / "point.txt");
  ASSERT_FALSE(points.empty());
  EXPECT_EQ(points.back(), '\x1a');
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "run")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"point.txt"});
}

TEST(Run, DamagedDiscsReportTheirError) {
  struct Case {
    const char* what;
    std::function<void(disc::DiscSpec&)> damage;
    int error;
    const char* named;
  };
  const Case cases[] = {
      {"short sheet", [](disc::DiscSpec& s) { s.short_sheet = "533946"; }, 54, nullptr},
      {"missing sheet", [](disc::DiscSpec& s) { s.missing_sheet = "533946"; }, 63, "533946.mem"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    disc::DiscSpec layout;
    c.damage(layout);
    disc::write_disc(dir / "disc", layout);
    fs::create_directory(dir / "run");
    const disc::Window w = disc::covering_window(layout);
    const auto r = testing::run_morlan(dir / "run", answers(dir / "disc", w.lines(), 3, "d"));
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_NE(r.out.find(sjis(":エラー[") + std::to_string(c.error) + "]"), std::string::npos)
        << c.what << r.out;
    if (c.named) {
      EXPECT_NE(r.out.find(c.named), std::string::npos) << c.what;
    }
    // What was extracted before the failure stays, closed with its closing byte.
    const std::string points = read_file(dir / "run" / "point.txt");
    ASSERT_FALSE(points.empty()) << c.what;
    EXPECT_EQ(points.back(), '\x1a') << c.what;
  }
  // No catalogue at all: error 63 naming it, and an empty point.txt.
  testing::TempDir dir;
  const auto r = testing::run_morlan(dir.path(), answers(dir / "nodisc", known_window, 1, "n"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find(sjis(":エラー[63]")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("zumei.csv"), std::string::npos);
  EXPECT_EQ(read_file(dir / "point.txt"), "\x1a");
}

}  // namespace
}  // namespace morlan
