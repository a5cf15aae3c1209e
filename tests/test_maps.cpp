// The maps: bin files, grey levels, the BMP writer, world files and the closing report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "maps/bmp.hpp"
#include "maps/levels.hpp"
#include "maps/maps.hpp"
#include "maps/world_file.hpp"
#include "openness/mid_file.hpp"
#include "run/console_observer.hpp"
#include "run/run_sequence.hpp"
#include "runtime/channels.hpp"
#include "runtime/codepage.hpp"
#include "runtime/console.hpp"
#include "runtime/frame.hpp"
#include "runtime/parallel.hpp"
#include "support/internals.hpp"

namespace morlan {
namespace {

namespace fs = std::filesystem;

// The phases speak on the console, as in a session.
ConsoleObserver console_run;
using Bytes = std::vector<std::uint8_t>;
using Cell = std::pair<int, int>;  // row, column

// Every test works in a fresh folder of its own, entered for the test's duration.
class MapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    codepage::set_utf8_edge(false);
    old_ = fs::current_path();
    std::random_device rd;
    dir_ = fs::temp_directory_path() /
           ("morlan-maps-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    close_all_channels();
    fs::current_path(old_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static std::string numbered(const char* prefix, int i) {
    std::string s(prefix);
    s += std::to_string(i);
    return s;
  }
  static std::string read(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static Bytes read_bytes(const std::string& name) {
    const std::string s = read(name);
    return Bytes(s.begin(), s.end());
  }
  static void write(const std::string& name, const std::string& bytes) {
    std::ofstream(name, std::ios::binary) << bytes;
  }
  // A text file as the system writes it: CR LF line ends and the closing 1A.
  static void write_text(const std::string& name, const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\r\n";
    write(name, s + "\x1A");
  }
  // One printed integer per line, " 5 " and "-1 ".
  static std::string int_line(int v) {
    std::string s(v < 0 ? "-" : " ");
    s += std::to_string(v < 0 ? -v : v);
    s += ' ';
    return s;
  }
  static void write_ints(const std::string& name, const std::vector<int>& values) {
    std::vector<std::string> lines;
    for (int v : values) lines.push_back(int_line(v));
    write_text(name, lines);
  }
  static std::string ints_text(const std::vector<int>& values) {
    std::string s;
    for (int v : values) s += int_line(v) + "\r\n";
    return s + "\x1A";
  }
  static void write_points(const std::vector<Cell>& cells) {
    std::vector<std::string> lines;
    for (auto [r, c] : cells) lines.push_back(int_line(r) + "," + int_line(c));
    write_text("point.tmp", lines);
  }
  // One bin per point, with the point file that places them.
  static void write_bins(const std::string& base, const std::vector<std::pair<Cell, int>>& pts) {
    std::vector<Cell> cells;
    std::vector<int> bins;
    for (auto& [cell, bin] : pts) {
      cells.push_back(cell);
      bins.push_back(bin);
    }
    write_points(cells);
    write_ints(base + ".txt", bins);
  }
  static void make_bmp(const std::string& base, std::int16_t rows, std::int16_t cols,
                       const std::string& tag = "tessmark", double west = 139.75,
                       double north = 35.75) {
    MAKE_BMP(base, tag, rows, cols, west, west + 1, north - 1, north, console_run);
  }

  // The 1024-byte grey palette: entry i is blue, green and red i, then 0.
  static Bytes palette() {
    Bytes p;
    for (int i = 0; i < 256; ++i)
      p.insert(p.end(), {std::uint8_t(i), std::uint8_t(i), std::uint8_t(i), 0});
    return p;
  }
  static std::uint32_t le32(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
  }

  fs::path old_, dir_;
};

TEST_F(MapsTest, TwoByThreeImageByteForByte) {
  // Row 1 is the south row and is written first. Bin 0 is level 1 (byte 254), bin 1000 is
  // level 254 (byte 1), bin 500 is level 127 (byte 128); (2,2) is named twice, the later
  // point wins; (1,2), (2,1) and (2,3) have no point and stay white.
  write_bins("m", {{{1, 1}, 0}, {{2, 2}, 999}, {{1, 3}, 1000}, {{2, 2}, 500}});
  make_bmp("m", 2, 3);

  const Bytes header = {
      0x42, 0x4D, 0x3E, 0x04, 0x00, 0x00,  // "BM", file size 1086
      0x00, 0x00, 0x00, 0x00,              // reserved
      0x36, 0x04, 0x00, 0x00,              // pixels at 1078
      0x28, 0x00, 0x00, 0x00,              // information header of 40 bytes
      0x03, 0x00, 0x00, 0x00,              // width 3
      0x02, 0x00, 0x00, 0x00,              // height 2, bottom-up
      0x01, 0x00, 0x08, 0x00,              // 1 plane, 8 bits per pixel
      0x00, 0x00, 0x00, 0x00,              // no compression
      0x00, 0x00, 0x00, 0x00,              // image size
      0x60, 0x0F, 0x00, 0x00,              // 3936 pixels per metre
      0x60, 0x0F, 0x00, 0x00,              //
      0x00, 0x00, 0x00, 0x00,              // colours used
      0x00, 0x00, 0x00, 0x00,              // important colours
  };
  Bytes expected = header;
  const Bytes p = palette();
  expected.insert(expected.end(), p.begin(), p.end());
  expected.insert(expected.end(), {254, 255, 1, 0, 255, 128, 255, 0});
  const Bytes got = read_bytes("m.bmp");
  ASSERT_EQ(got.size(), 1086u);
  EXPECT_EQ(got, expected);

  // Only the image and its world file remain, the point file stays for the next image.
  EXPECT_FALSE(fs::exists("m.txt"));
  EXPECT_FALSE(fs::exists("m.mid"));
  EXPECT_TRUE(fs::exists("m.tfw"));
  EXPECT_TRUE(fs::exists("point.tmp"));
}

TEST_F(MapsTest, RowsArePaddedToFourBytes) {
  struct Case {
    std::int16_t rows, cols;
    int padding;
    bool corner_point;  // a point in the north-east cell, the last pixel before padding
  };
  for (const Case& k : {Case{3, 1, 3, true}, Case{2, 4, 0, true}, Case{1, 6, 2, true},
                        Case{2, 7, 1, true}, Case{3, 2, 2, false}}) {
    SCOPED_TRACE(std::to_string(k.rows) + " x " + std::to_string(k.cols));
    const std::string base = numbered("p", k.cols);
    if (k.corner_point) {
      write_bins(base, {{{k.rows, k.cols}, 0}});
    } else {
      write_text("point.tmp", {});  // no points at all: an all-white image
      write_text(base + ".txt", {});
    }
    make_bmp(base, k.rows, k.cols);
    fs::remove("point.tmp");

    const Bytes got = read_bytes(base + ".bmp");
    const std::size_t size = 1078 + std::size_t(k.cols + k.padding) * k.rows;
    ASSERT_EQ(got.size(), size);
    EXPECT_EQ(le32(got, 2), size);
    EXPECT_EQ(le32(got, 18), std::uint32_t(k.cols));
    EXPECT_EQ(le32(got, 22), std::uint32_t(k.rows));
    Bytes pixels;
    for (int r = 1; r <= k.rows; ++r) {
      for (int c = 1; c <= k.cols; ++c)
        pixels.push_back(k.corner_point && r == k.rows && c == k.cols ? 254 : 255);
      pixels.insert(pixels.end(), std::size_t(k.padding), 0);
    }
    EXPECT_EQ(Bytes(got.begin() + 1078, got.end()), pixels);
  }
}

TEST_F(MapsTest, BinsMapToGreyLevels) {
  // The fixed stretch 1..1000 in 254 levels; bin 1000 stays below 255 because the step
  // was rounded up.
  const std::vector<std::pair<int, int>> bin_level = {
      {0, 1}, {1, 1}, {4, 1}, {5, 2}, {500, 127}, {998, 254}, {999, 254}, {1000, 254}};
  std::vector<std::pair<Cell, int>> pts;
  for (std::size_t i = 0; i < bin_level.size(); ++i)
    pts.push_back({{1, int(i) + 1}, bin_level[i].first});
  write_bins("g", pts);
  make_bmp("g", 1, std::int16_t(bin_level.size()));
  const Bytes got = read_bytes("g.bmp");
  ASSERT_EQ(got.size(), 1078 + bin_level.size());
  for (std::size_t i = 0; i < bin_level.size(); ++i)
    EXPECT_EQ(255 - got[1078 + i], bin_level[i].second) << "bin " << bin_level[i].first;
}

TEST_F(MapsTest, LeftoverOutputStopsTheRun) {
  // An image or world file left from an earlier run: error 64, the old file untouched, and
  // what was written up to the fault stays on disk.
  struct Case {
    const char* leftover;
    bool image_written;
  };
  for (const Case& k : {Case{"o.bmp", false}, Case{"o.tfw", true}}) {
    SCOPED_TRACE(k.leftover);
    for (const char* f : {"o.bmp", "o.tfw", "o.mid"}) fs::remove(f);
    write_bins("o", {{{1, 1}, 7}, {{1, 2}, 8}});
    const std::string points = read("point.tmp");
    write(k.leftover, "old");
    try {
      make_bmp("o", 1, 2);
      ADD_FAILURE() << "no error";
    } catch (const RunError& e) {
      EXPECT_EQ(e.number(), 64);
    }
    close_all_channels();
    EXPECT_EQ(read(k.leftover), "old");
    EXPECT_EQ(read("point.tmp"), points);
    EXPECT_EQ(read("o.mid"), ints_text({2, 2}));  // the level file is not yet deleted
    EXPECT_FALSE(fs::exists("o.txt"));
    if (k.image_written) {
      EXPECT_EQ(read_bytes("o.bmp").size(), 1078u + 4);
    }
  }
}

TEST_F(MapsTest, FaultsInTheWorkFiles) {
  struct Case {
    const char* what;
    std::vector<Cell> points;
    std::vector<int> bins;
    int error;
  };
  const std::vector<Case> cases = {
      {"bin above 1000", {{1, 1}}, {1001}, 9},
      {"negative bin", {{1, 1}}, {-1}, 9},
      {"row beyond the grid", {{2201, 1}}, {3}, 9},
      {"negative column", {{1, -1}}, {3}, 9},
      {"fewer levels than points", {{1, 1}, {1, 2}}, {3}, 54},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    for (const char* f : {"f.bmp", "f.tfw", "f.mid", "f.txt", "point.tmp"}) fs::remove(f);
    write_points(k.points);
    write_ints("f.txt", k.bins);
    try {
      make_bmp("f", 2, 2);
      ADD_FAILURE() << "no error";
    } catch (const RunError& e) {
      EXPECT_EQ(e.number(), k.error);
    }
    close_all_channels();
    EXPECT_FALSE(fs::exists("f.bmp"));
  }
}

// Point and bin files around the size that is read at a time (2^19 records): every pixel
// where its point puts it; as many levels as points, bins beyond the points (never read),
// or one level short (the error once the points before it are placed).
TEST_F(MapsTest, LongFilesAroundTheChunkSize) {
  constexpr int chunk = 1 << 19;
  struct Case {
    int points, bins, error;
  };
  for (const Case& k :
       {Case{chunk, chunk, 0}, Case{chunk + 7, chunk + 7, 0}, Case{chunk, chunk + 3, 0},
        Case{chunk + 1, chunk, 54}, Case{2 * chunk, 2 * chunk - 1, 54}}) {
    SCOPED_TRACE(::testing::Message() << k.points << " points, " << k.bins << " bins");
    for (const char* f : {"c.bmp", "c.tfw", "c.mid", "c.txt", "point.tmp"}) fs::remove(f);
    std::vector<Cell> cells;
    std::vector<int> bins;
    for (int i = 0; i < k.points; ++i) cells.push_back({1 + i / 2200 % 2200, 1 + i % 2200});
    for (int i = 0; i < k.bins; ++i) bins.push_back(i * 7 % 1001);
    write_points(cells);
    write_ints("c.txt", bins);
    int error = 0;
    try {
      make_bmp("c", 2200, 2200);
    } catch (const RunError& e) {
      error = e.number();
    }
    close_all_channels();
    EXPECT_EQ(error, k.error);
    if (k.error != 0) continue;
    const Bytes image = read_bytes("c.bmp");
    ASSERT_EQ(image.size(), 1078u + 2200u * 2200u);
    // The grey level of the last point on each cell, white where none lands.
    std::vector<std::uint8_t> want(2200 * 2200, 255);
    for (int i = 0; i < k.points; ++i) {
      const int b = bins[static_cast<std::size_t>(i)];
      const int level = b <= 4 ? 1 : std::min(254, (b - 1) * 254 / 999 + 1);
      want[static_cast<std::size_t>(cells[i].first - 1) * 2200 + (cells[i].second - 1)] =
          static_cast<std::uint8_t>(255 - level);
    }
    EXPECT_TRUE(std::equal(want.begin(), want.end(), image.begin() + 1078));
  }
}

TEST_F(MapsTest, WorldFileOnlyForTheTag) {
  write_bins("a", {{{1, 1}, 300}, {{2, 3}, 700}});
  const std::string points = read("point.tmp");
  make_bmp("a", 2, 3, "tessmark", 139.875, 35.7500001);
  write("point.tmp", points);
  write_ints("b.txt", {300, 700});
  make_bmp("b", 2, 3, "other", 139.875, 35.7500001);

  EXPECT_EQ(read("a.tfw"),
            "0.0006250000\r\n-0.0000000000\r\n0.0000000000\r\n-0.0004166667\r\n"
            "139.87500000\r\n35.75000010\r\n\x1A");
  EXPECT_FALSE(fs::exists("b.tfw"));
  EXPECT_EQ(read("a.bmp"), read("b.bmp"));
  EXPECT_FALSE(fs::exists("b.mid"));
}

TEST_F(MapsTest, WorldFileCoordinates) {
  // Lines 5 and 6: "####.########" with every blank removed, wherever it stood.
  const std::vector<std::pair<double, std::string>> cases = {
      {139.5, "139.50000000"},      {35.25, "35.25000000"}, {9.125, "9.12500000"},
      {0.5, "0.50000000"},          {-0.75, "-0.75000000"}, {139.123456789, "139.12345679"},
      {35.000000004, "35.00000000"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string base = numbered("w", static_cast<int>(i));
    WORLD_FILE(base, cases[i].first, cases[i].first);
    const std::string line = cases[i].second + "\r\n";
    EXPECT_EQ(read(base + ".tfw"),
              "0.0006250000\r\n-0.0000000000\r\n0.0000000000\r\n"
              "-0.0004166667\r\n" +
                  line + line + "\x1A");
  }
}

TEST_F(MapsTest, HeaderTokensAndMalformedTokens) {
  const auto& t = bmp::header_template();
  ASSERT_EQ(t.size(), 1078u);
  EXPECT_EQ(std::string(t[2].data(), 2), "+1");
  EXPECT_EQ(std::string(t[3].data(), 2), "**");
  EXPECT_EQ(std::string(t[54 + 4 * 171 + 2].data(), 2), "AB");  // red of grey 171
  EXPECT_EQ(std::string(t[1077].data(), 2), "00");

  // A bad token stops the walk; what came before it is written.
  using T = bmp::HeaderToken;
  const std::vector<std::vector<T>> bad = {{{'4', '2'}, {'G', '0'}},
                                           {{'4', '2'}, {'+', '4'}},
                                           {{'4', '2'}, {'*', '1'}},
                                           {{'4', '2'}, {'a', 'b'}},
                                           {{'4', '2'}, {' ', '1'}}};
  for (std::size_t i = 0; i < bad.size(); ++i) {
    const std::string name = numbered("h", static_cast<int>(i)) + ".bin";
    {
      BinaryOutput out(1, name);
      try {
        bmp::write_header(out, bad[i], 1, 2, 3);
        ADD_FAILURE() << "token " << i << " accepted";
      } catch (const RunError& e) {
        EXPECT_EQ(e.number(), 2);
      }
    }
    close_all_channels();
    EXPECT_EQ(read(name), "B");
  }
  {
    BinaryOutput out(1, "fields.bin");
    const std::vector<T> fields = {{'+', '3'}, {'*', '*'}, {'F', 'F'}, {'+', '2'}, {'+', '1'}};
    bmp::write_header(out, fields, 0x01020304, -2, 54);
  }
  close_all_channels();
  EXPECT_EQ(read("fields.bin"), std::string("\x36\0\0\0\xFF\xFE\xFF\xFF\xFF\x04\x03\x02\x01", 13));
}

// Extremes whose bins are exact: each kind spans 1000 steps of 2^-10.
constexpr double step = 1.0 / 1024;
constexpr Extremes exact_extremes{0, 1000 * step, -0.5, -0.5 + 1000 * step};

void write_mid(const std::string& name, const std::vector<std::pair<double, double>>& values) {
  std::string s;
  char buf[96];
  for (auto [f5, f6] : values) {
    std::snprintf(buf, sizeof buf, "123.4,0.0,0.0,0.00,%.10f,%.10f\r\n", f5, f6);
    s += buf;
  }
  std::ofstream(name, std::ios::binary) << s << '\x1A';
}

TEST_F(MapsTest, BinsAndComposite) {
  // (above-ground bin, below-ground bin, composite = floor(sqrt(product)))
  struct Case {
    int above, below, composite;
  };
  const std::vector<Case> cases = {{0, 1000, 0},     {1000, 0, 0},    {1000, 1000, 1000},
                                   {512, 512, 512},  {1000, 10, 100}, {3, 5, 3},
                                   {999, 1000, 999}, {1, 1, 1}};
  std::vector<std::pair<double, double>> values;
  std::vector<int> above, below, composite;
  for (const Case& k : cases) {
    values.push_back(
        {exact_extremes.mean_max_lo + k.above * step, exact_extremes.mean_min_lo + k.below * step});
    above.push_back(k.above);
    below.push_back(k.below);
    composite.push_back(k.composite);
  }
  write_mid("r.mid", values);
  FREQUENCY_BINS("r", exact_extremes, console_run);
  EXPECT_EQ(read("r_chijou.txt"), ints_text(above));
  EXPECT_EQ(read("r_chika.txt"), ints_text(below));
  COMPOSITE_BINS("r", exact_extremes, console_run);
  EXPECT_EQ(read("r.txt"), ints_text(composite));
  EXPECT_FALSE(fs::exists("r.mid"));
}

TEST_F(MapsTest, RoundedStepPutsTheGreatestInBin999) {
  // 2/1000 rounds up as a double, so the greatest value falls just short of bin 1000.
  write_mid("s.mid", {{-1, 0}, {0, 0}, {1, 0}});
  FREQUENCY_BINS("s", Extremes{-1, 1, 0, 0}, console_run);
  EXPECT_EQ(read("s_chijou.txt"), ints_text({0, 499, 999}));
}

TEST_F(MapsTest, AllValuesEqualGiveBinZero) {
  // A kind whose values are all the same has a step of 0: every point in bin 0, and a
  // composite of 0 even when the other kind varies.
  struct Case {
    const char* what;
    Extremes e;
    std::vector<std::pair<double, double>> values;
    std::vector<int> above, below;
  };
  const std::vector<Case> cases = {
      {"both flat", {0.3, 0.3, -0.05, -0.05}, {{0.3, -0.05}, {0.3, -0.05}}, {0, 0}, {0, 0}},
      {"above-ground flat",
       {0.3, 0.3, -0.5, -0.5 + 1000 * step},
       {{0.3, -0.5 + 1000 * step}, {0.3, -0.5 + 10 * step}},
       {0, 0},
       {1000, 10}},
      {"below-ground flat", {0, 1000 * step, 0, 0}, {{1000 * step, 0}, {0, 0}}, {1000, 0}, {0, 0}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.what);
    const std::string base = numbered("z", static_cast<int>(i));
    write_mid(base + ".mid", k.values);
    FREQUENCY_BINS(base, k.e, console_run);
    EXPECT_EQ(read(base + "_chijou.txt"), ints_text(k.above));
    EXPECT_EQ(read(base + "_chika.txt"), ints_text(k.below));
    COMPOSITE_BINS(base, k.e, console_run);
    EXPECT_EQ(read(base + ".txt"), ints_text({0, 0}));
  }
}

TEST_F(MapsTest, EmptyOpennessFileGivesEmptyBinFiles) {
  write("e.mid", "");
  FREQUENCY_BINS("e", Extremes{}, console_run);
  COMPOSITE_BINS("e", Extremes{}, console_run);
  for (const char* f : {"e_chijou.txt", "e_chika.txt", "e.txt"}) EXPECT_EQ(read(f), "\x1A") << f;
}

TEST_F(MapsTest, ExistingBinFileStopsTheRun) {
  write_mid("x.mid", {{512 * step, 0.25}});
  write("x_chika.txt", "old");
  try {
    FREQUENCY_BINS("x", exact_extremes, console_run);
    ADD_FAILURE() << "no error";
  } catch (const RunError& e) {
    EXPECT_EQ(e.number(), 64);
  }
  close_all_channels();
  EXPECT_EQ(read("x_chika.txt"), "old");
  EXPECT_EQ(read("x_chijou.txt"), ints_text({512}));
}

// Runs the end of a run with the console on files: answers from one, output to another.
std::string run_end_of_run(const std::string& out_name, const GridGeometry& g) {
  std::ofstream("answers", std::ios::binary) << "ok\n";
  std::fflush(stdout);
  const int saved_in = ::dup(0), saved_out = ::dup(1);
  FILE* in = std::fopen("answers", "rb");
  FILE* out = std::fopen("console.out", "wb");
  ::dup2(::fileno(in), 0);
  ::dup2(::fileno(out), 1);
  auto restore = [&] {
    ::dup2(saved_in, 0);
    ::dup2(saved_out, 1);
    ::close(saved_in);
    ::close(saved_out);
    std::fclose(in);
    std::fclose(out);
  };
  try {
    MAKE_MAPS_AND_REPORT(out_name, "tessmark", g, console_run);
  } catch (...) {
    restore();
    throw;
  }
  restore();
  std::ifstream r("console.out", std::ios::binary);
  return {std::istreambuf_iterator<char>(r), std::istreambuf_iterator<char>()};
}

GridGeometry one_cell(double width_m, double height_m) {
  GridGeometry g;
  g.grid_rows = 1;
  g.grid_cols = 1;
  g.data_xmin = g.data_xmax = 139.5;
  g.data_ymin = g.data_ymax = 35.25;
  g.cell_width_m = width_m;
  g.cell_height_m = height_m;
  return g;
}

TEST_F(MapsTest, ThreeMapsAndClosingReport) {
  using codepage::sjis;
  // The side to stretch and by how much; equal sides take the height line.
  struct Case {
    double width_m, height_m;
    const char* line;
  };
  const std::vector<Case> cases = {
      {3, 2, "photoshopなどで幅を 150.0% に　拡大設定してください。"},
      {2, 3, "photoshopなどで高さを 150.0% に　拡大設定してください。"},
      {57.05, 46.22, "photoshopなどで幅を 123.4% に　拡大設定してください。"},
      {50, 50, "photoshopなどで高さを 100.0% に　拡大設定してください。"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    for (const auto& e : fs::directory_iterator(".")) fs::remove(e.path());
    write_points({{1, 1}});
    write_ints("r_chijou.txt", {0});
    write_ints("r_chika.txt", {500});
    write_ints("r.txt", {1000});
    const std::string out = run_end_of_run("r", one_cell(k.width_m, k.height_m));

    std::string expected;
    for (const char* base : {"r_chijou", "r_chika", "r"})
      expected += base + sjis(".BMP を作成中\r\nBMPファイル作成中　しばらくお待ち下さい。\r\n");
    expected += sjis(std::string("\r\n『重要事項』\r\n"
                                 "BMP図は，度数と実際の距離の差により，歪んでいます。\r\n") +
                     k.line +
                     "\r\nまた，白黒の調整は photoshop の \r\n"
                     "      [色調補正]>[レベル補正] を使って調整してください。\r\n"
                     "\r\n処理終了? ");
    EXPECT_EQ(out.substr(0, expected.size()), expected);

    // Each map in its own pair of files, in call order; no work file is left.
    const std::vector<std::pair<const char*, int>> maps = {
        {"r_chijou", 254}, {"r_chika", 128}, {"r", 1}};
    for (auto [base, pixel] : maps) {
      const Bytes bmp = read_bytes(std::string(base) + ".bmp");
      ASSERT_EQ(bmp.size(), 1082u) << base;
      EXPECT_EQ(bmp[1078], pixel) << base;
      EXPECT_TRUE(fs::exists(std::string(base) + ".tfw")) << base;
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(".")) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left,
              (std::vector<std::string>{"answers", "console.out", "r.bmp", "r.tfw", "r_chijou.bmp",
                                        "r_chijou.tfw", "r_chika.bmp", "r_chika.tfw"}));
  }
}

TEST_F(MapsTest, FailedMapLeavesTheLaterWorkFiles) {
  write_points({{1, 1}});
  write_ints("r_chijou.txt", {0});
  write_ints("r_chika.txt", {500});
  write_ints("r.txt", {1000});
  write("r_chika.bmp", "old");
  try {
    run_end_of_run("r", one_cell(3, 2));
    ADD_FAILURE() << "no error";
  } catch (const RunError& e) {
    EXPECT_EQ(e.number(), 64);
  }
  close_all_channels();
  EXPECT_TRUE(fs::exists("r_chijou.bmp"));
  EXPECT_TRUE(fs::exists("r_chijou.tfw"));
  EXPECT_EQ(read("r_chika.bmp"), "old");
  EXPECT_EQ(read("r.txt"), ints_text({1000}));
  EXPECT_TRUE(fs::exists("point.tmp"));
}

// Files longer than the chunks the passes read them in, values drawn at random: every bin,
// composite and pixel as the formulas give them one by one. The points name every cell of
// the grid in a shuffled order, then some cells again, which win.
TEST_F(MapsTest, LongFilesAcrossChunks) {
  constexpr int rows = 500, cols = 600;
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> bin(0, 1000);
  std::vector<Cell> cells;
  for (int r = 1; r <= rows; ++r)
    for (int c = 1; c <= cols; ++c) cells.push_back({r, c});
  std::shuffle(cells.begin(), cells.end(), rng);
  for (int i = 0; i < 5000; ++i) cells.push_back(cells[static_cast<std::size_t>(i) * 37]);
  std::vector<std::pair<double, double>> values;
  std::vector<int> above, below, composite;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const int a = bin(rng), b = bin(rng);
    values.push_back(
        {exact_extremes.mean_max_lo + a * step, exact_extremes.mean_min_lo + b * step});
    above.push_back(a);
    below.push_back(b);
    composite.push_back(static_cast<int>(std::sqrt(static_cast<double>(a) * b)));
  }
  write_mid("L.mid", values);
  FREQUENCY_BINS("L", exact_extremes, console_run);
  EXPECT_TRUE(read("L_chijou.txt") == ints_text(above));
  EXPECT_TRUE(read("L_chika.txt") == ints_text(below));
  COMPOSITE_BINS("L", exact_extremes, console_run);
  EXPECT_TRUE(read("L.txt") == ints_text(composite));

  write_points(cells);
  make_bmp("L_chijou", rows, cols);
  // Grey level 1 for bins 0 to 4, floor((b - 1) * 254 / 999) + 1 above, 254 for 1000.
  auto level = [](int b) { return b == 0 ? 1 : b == 1000 ? 254 : (b - 1) * 254 / 999 + 1; };
  Bytes pixels(static_cast<std::size_t>(rows) * cols, 255);
  for (std::size_t i = 0; i < cells.size(); ++i)
    pixels[static_cast<std::size_t>(cells[i].first - 1) * cols + (cells[i].second - 1)] =
        static_cast<std::uint8_t>(255 - level(above[i]));
  const Bytes got = read_bytes("L_chijou.bmp");
  ASSERT_EQ(got.size(), 1078u + pixels.size());  // 600 columns need no padding
  EXPECT_TRUE(Bytes(got.begin() + 1078, got.end()) == pixels);
}

// Bins and composite from the values MID_EXTREMES kept are the bins and composite of the
// text: on ordinary values (-0.0000 and the extremes among them), and with extremes that make
// a late record fault, where the error, its statement and the lines before it are the same.
// The composite's quick square root gives the rule's whole number everywhere, and most
// closely where the root is within a hair of a whole number, on either side.
TEST(CompositeScale, QuickMeanIsTheMeanNearWholeRoots) {
  const CompositeScale scale(Extremes{-1.5707, 1.4123, -1.2001, 1.5707});
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const auto check = [&](long double f, long double g) {
    const std::int16_t want = scale.mean(f, g);
    ASSERT_EQ(scale.quick_mean(static_cast<double>(f), static_cast<double>(g), f, g), want)
        << static_cast<double>(f) << " " << static_cast<double>(g);
  };
  for (int i = 0; i < 200000; ++i) check(1000.0L * u(gen), 2.8L * u(gen));
  // f * g / step = (n + d)^2 for offsets d around each whole root n.
  const long double step = bin_step(-1.2001, 1.5707);
  for (int n = 0; n <= 1000; ++n) {
    for (const long double d :
         {-1e-6L, -1e-9L, -1e-12L, -1e-15L, 0.0L, 1e-15L, 1e-12L, 1e-9L, 1e-6L}) {
      const long double g = 0.5L + u(gen);
      const long double r = n + d;
      check(r * r * step / g, g);
    }
  }
}

TEST_F(MapsTest, KeptValuesGiveTheLinesOfTheText) {
  constexpr std::size_t records = 300000, bad = 270000;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> tenths(-15708, 15708);
  std::vector<std::pair<double, double>> values(records);
  for (auto& [f5, f6] : values) f5 = tenths(rng) / 10000.0, f6 = tenths(rng) / 10000.0;
  values[5] = {-0.0, 0.0};
  values[6] = {0.0, -0.0};
  struct Case {
    const char* what;
    std::pair<double, double> at_bad;
    std::optional<Extremes> extremes;  // those of the file when empty
    int error;
  };
  const Case cases[] = {
      {"ordinary", {0.25, -0.125}, std::nullopt, 0},
      {"a bin beyond 16 bits", {1.7, 0.0}, Extremes{-1.6, -1.5, -1.6, 1.6}, 6},
      {"a negative product", {-1.7, 0.5}, Extremes{-1.6, 1.6, -1.6, 1.6}, 5},
  };
  set_worker_count(16);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    values[bad] = k.at_bad;
    std::string text;
    for (auto [f5, f6] : values) MID_RECORD(text, 12.5f, f5, f6);
    write("k.mid", text + "\x1A");
    write("t.mid", text + "\x1A");
    KnownMid known;
    const Extremes found = MID_EXTREMES("k", &known);
    ASSERT_TRUE(known.usable());
    const Extremes e = k.extremes.value_or(found);
    // The error number and statement of a pass, 0 when it ran through.
    auto run = [&](auto pass) {
      try {
        pass();
      } catch (const RunError& err) {
        close_all_channels();
        return std::pair<int, unsigned>(err.number(), frame::statement());
      }
      return std::pair<int, unsigned>(0, 0);
    };
    const auto kept_bins = run([&] { FREQUENCY_BINS("k", e, console_run, &known); });
    const auto text_bins = run([&] { FREQUENCY_BINS("t", e, console_run); });
    EXPECT_EQ(kept_bins, text_bins);
    EXPECT_EQ(kept_bins.first, k.error == 6 ? 6 : 0);
    for (const char* kind : {"_chijou.txt", "_chika.txt"}) {
      if (!fs::exists(std::string("t") + kind)) continue;
      const std::string a = read(std::string("k") + kind), b = read(std::string("t") + kind);
      EXPECT_GT(b.size(), bad * 3);
      EXPECT_TRUE(a == b) << kind;
    }
    const auto kept_composite = run([&] { COMPOSITE_BINS("k", e, console_run, &known); });
    const auto text_composite = run([&] { COMPOSITE_BINS("t", e, console_run); });
    EXPECT_EQ(kept_composite, text_composite);
    EXPECT_EQ(kept_composite.first, k.error == 5 ? 5 : 0);
    const std::string a = read("k.txt"), b = read("t.txt");
    EXPECT_GT(b.size(), bad * 3);
    EXPECT_TRUE(a == b);
    for (const auto& f : fs::directory_iterator(dir_)) fs::remove(f.path());
  }
  set_worker_count(0);
}

// A fault part-way through a long file, in a later chunk than the first: the error of the
// statement that meets it, and every line before it written.
TEST_F(MapsTest, FaultsPartWayKeepWhatCameBefore) {
  // The good records: bins 256 and 640, composite 404; bin 512, grey level 130.
  constexpr std::size_t records = 300000, bad = 270000;
  std::vector<std::pair<double, double>> values(records, {0.25, 0.125});
  std::vector<int> bins(records, 512);

  // A value far above the greatest: its bin is beyond 16 bits.
  values[bad].first = exact_extremes.mean_max_lo + 40000 * step;
  write_mid("b.mid", values);
  try {
    FREQUENCY_BINS("b", exact_extremes, console_run);
    ADD_FAILURE() << "no error";
  } catch (const RunError& e) {
    EXPECT_EQ(e.number(), 6);
    EXPECT_EQ(frame::statement(), stmt::bin_compute);
  }
  close_all_channels();
  EXPECT_TRUE(read("b_chijou.txt") == ints_text(std::vector<int>(bad, 256)));

  // A value below the least: the composite's product is negative.
  values[bad] = {exact_extremes.mean_max_lo - step, 0.25};
  write_mid("c.mid", values);
  try {
    COMPOSITE_BINS("c", exact_extremes, console_run);
    ADD_FAILURE() << "no error";
  } catch (const RunError& e) {
    EXPECT_EQ(e.number(), 5);
    EXPECT_EQ(frame::statement(), stmt::composite_compute);
  }
  close_all_channels();
  EXPECT_TRUE(read("c.txt") == ints_text(std::vector<int>(bad, 404)));

  // MAKE_BMP: a bin out of range, a cell out of range, a level file one short.
  std::vector<Cell> cells(records, {1, 1});
  struct Case {
    const char* what;
    bool bad_bin, bad_cell, short_levels;
    int error;
    unsigned statement;
  };
  for (const Case& k : {Case{"bin", true, false, false, 9, stmt::bmp_count},
                        Case{"cell", false, true, false, 9, stmt::bmp_points},
                        Case{"levels", false, false, true, 54, stmt::bmp_points}}) {
    SCOPED_TRACE(k.what);
    for (const char* f : {"m.bmp", "m.mid", "point.tmp"}) fs::remove(f);
    std::vector<int> b = bins;
    std::vector<Cell> c = cells;
    if (k.bad_bin) b[bad] = 1001;
    if (k.bad_cell) c[bad] = {2201, 1};
    write_points(c);
    write_ints("m.txt", b);
    if (k.short_levels) {
      // The level file is written from the bin file; one point more than bins.
      c.push_back({1, 2});
      write_points(c);
    }
    try {
      make_bmp("m", 2, 2);
      ADD_FAILURE() << "no error";
    } catch (const RunError& e) {
      EXPECT_EQ(e.number(), k.error);
      EXPECT_EQ(frame::statement(), k.statement);
    }
    close_all_channels();
    if (!k.bad_bin) {
      EXPECT_TRUE(read("m.mid") == ints_text(std::vector<int>(records, 130)));
    }
  }
}

TEST_F(MapsTest, ImageMagickReadsTheImage) {
  FILE* v = ::popen("identify -version 2>/dev/null", "r");
  std::string version;
  if (v) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, v)) version += buf;
    ::pclose(v);
  }
  if (version.find("ImageMagick") == std::string::npos)
    GTEST_SKIP() << "ImageMagick identify is not available";

  write_bins("im", {{{1, 1}, 0}, {{3, 5}, 1000}, {{2, 3}, 500}});
  make_bmp("im", 3, 5);
  // Format, width, height, bits per channel, grey type, distinct colours (white and three).
  FILE* p = ::popen("identify -format '%m %w %h %z %[type] %k' im.bmp 2>&1", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_EQ(out, "BMP3 5 3 8 Grayscale 4");
}

}  // namespace
}  // namespace morlan
