// Maps made from kept work files against maps read from the files' text: the same files, the
// same pixels, the same error at the same statement, whatever the files hold; and the image
// writer that works a band of rows at a time against the one that works row by row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "maps/bmp.hpp"
#include "extraction/grid.hpp"
#include "maps/kept_placement.hpp"
#include "maps/levels.hpp"
#include "maps/maps.hpp"
#include "run/file_names.hpp"
#include "run/known_work_files.hpp"
#include "run/run_observer.hpp"
#include "run/run_sequence.hpp"
#include "runtime/channels.hpp"
#include "runtime/frame.hpp"
#include "runtime/grid2d.hpp"
#include "runtime/items.hpp"
#include "runtime/known_records.hpp"
#include "runtime/parallel.hpp"
#include "support/channel_folder.hpp"
#include "support/run.hpp"

namespace morlan {
namespace {

namespace fs = std::filesystem;
using Cell = std::pair<int, int>;  // row, column

// Keeps the pixels of every map it is told of.
class PixelsKept : public RunObserver {
 public:
  bool wants_map_pixels() const override { return true; }
  void map_made(std::string_view base, GreyImage&& pixels) override {
    maps[std::string(base)] = std::move(pixels.pixels);
  }
  std::map<std::string, std::vector<std::uint8_t>> maps;
};

// What a run of the map phase left: its error and statement (0 when none), every file of
// the folder with its bytes, the pixels handed on.
struct Outcome {
  int error = 0;
  unsigned statement = 0;
  std::map<std::string, std::string> files;
  std::map<std::string, std::vector<std::uint8_t>> pixels;
};

template <class Run>
Outcome outcome_of(const fs::path& dir, Run run) {
  Outcome o;
  PixelsKept observer;
  try {
    run(observer);
  } catch (const RunError& e) {
    o.error = e.number();
    o.statement = frame::statement();
  }
  close_all_channels();
  for (const auto& f : fs::directory_iterator(dir))
    o.files[f.path().filename().string()] = testing::read_file(f.path());
  o.pixels = std::move(observer.maps);
  return o;
}

void expect_same(const Outcome& kept, const Outcome& text) {
  EXPECT_EQ(kept.error, text.error);
  EXPECT_EQ(kept.statement, text.statement);
  EXPECT_EQ(kept.pixels.size(), text.pixels.size());
  for (const auto& [base, pixels] : text.pixels)
    EXPECT_TRUE(kept.pixels.at(base) == pixels) << base;
  ASSERT_EQ(kept.files.size(), text.files.size());
  for (const auto& [name, bytes] : text.files) {
    ASSERT_TRUE(kept.files.count(name)) << name;
    EXPECT_TRUE(kept.files.at(name) == bytes) << name;
  }
}

// A work file as the passes write it, in pieces of uneven length, each kept as it goes out.
void write_kept(const std::string& name, const std::vector<std::int16_t>& values,
                std::size_t fields, KnownRecords& known) {
  fs::remove(name);
  TextOutput out(2, name);
  const std::size_t records = values.size() / fields;
  for (std::size_t i = 0; i < records;) {
    const std::size_t n = std::min<std::size_t>(1 + (i * 7919) % 70001, records - i);
    std::string piece;
    for (std::size_t k = i; k < i + n; ++k) {
      for (std::size_t j = 0; j < fields; ++j) {
        if (j > 0) piece += ',';
        items::append_int(piece, values[k * fields + j]);
      }
      piece += "\r\n";
    }
    out.write_raw(piece);
    known.add(piece, std::span(values).subspan(i * fields, n * fields));
    i += n;
  }
  out.close();
  known.seal(out);
}

// The same bytes written again: the file is no longer as its writer closed it.
void write_again(const std::string& name) {
  const std::string bytes = testing::read_file(name);
  fs::remove(name);
  testing::write_file(name, bytes);
}

std::vector<std::int16_t> flat(const std::vector<Cell>& cells) {
  std::vector<std::int16_t> v;
  for (auto [r, c] : cells) {
    v.push_back(static_cast<std::int16_t>(r));
    v.push_back(static_cast<std::int16_t>(c));
  }
  return v;
}

class KeptMapsTest : public testing::ChannelFolder {
 protected:
  void SetUp() override {
    ChannelFolder::SetUp();
    set_worker_count(16);  // pieces side by side on any machine
  }
  void TearDown() override {
    set_worker_count(0);
    ChannelFolder::TearDown();
  }
  void clear_folder() {
    close_all_channels();
    for (const auto& f : fs::directory_iterator(dir_)) fs::remove(f.path());
  }
};

// Points over an image of rows x cols: every cell in a shuffled order, then some again
// (the later wins), and points on the grid outside the image (row and column 0, the grid's
// last row and column); bins at random, one a point.
struct Scene {
  int rows, cols;
  std::vector<Cell> cells;
  std::vector<std::int16_t> bins;
};

Scene scene(int rows, int cols, unsigned seed) {
  Scene s{rows, cols, {}, {}};
  std::mt19937 rng(seed);
  for (int r = 1; r <= rows; r += 1 + static_cast<int>(rng() % 2))
    for (int c = 1; c <= cols; ++c) s.cells.push_back({r, c});
  std::shuffle(s.cells.begin(), s.cells.end(), rng);
  const std::size_t once = s.cells.size();
  for (std::size_t i = 0; i < once / 5; ++i) s.cells.push_back(s.cells[rng() % once]);
  for (const Cell& extra : {Cell{0, 1}, Cell{1, 0}, Cell{0, 0}, Cell{grid_limit, grid_limit},
                           Cell{rows + 1, 1}, Cell{1, cols + 1}})
    s.cells.insert(s.cells.begin() + static_cast<std::ptrdiff_t>(rng() % s.cells.size()), extra);
  for (std::size_t i = 0; i < s.cells.size(); ++i)
    s.bins.push_back(static_cast<std::int16_t>(rng() % (bin_limit + 1)));
  return s;
}

// One map, from kept work files (and its placement) or from their text only, with the
// faults and changes of each case; the two give the same, and the kept placement is taken
// exactly where nothing stands in its way.
TEST_F(KeptMapsTest, OneMapAsFromTheText) {
  enum Change { none, point_file_again, bin_file_again, point_file_changed };
  struct Case {
    const char* what;
    int rows, cols;
    std::vector<std::pair<std::size_t, Cell>> cells_set;  // at an index
    std::vector<std::pair<std::size_t, int>> bins_set;
    int bins_dropped, bins_added;
    Change change;
    int error;
    unsigned statement;
    bool kept_placement;
  };
  const Case cases[] = {
      {"repeated cells", 300, 257, {}, {}, 0, 0, none, 0, 0, true},
      {"more bins than points", 70, 3, {}, {}, 0, 5, none, 0, 0, true},
      {"one column", 40, 1, {}, {}, 0, 0, none, 0, 0, true},
      {"a row beyond the grid", 300, 257, {{4000, {grid_limit + 1, 3}}}, {}, 0, 0, none, 9,
       stmt::bmp_points, false},
      {"a negative column", 300, 257, {{17, {5, -1}}}, {}, 0, 0, none, 9, stmt::bmp_points, false},
      {"a column beyond the grid, last", 50, 60, {{~std::size_t{0}, {1, grid_limit + 1}}}, {}, 0,
       0, none, 9, stmt::bmp_points, false},
      {"one level short", 300, 257, {}, {}, 1, 0, none, 54, stmt::bmp_points, false},
      {"a bin above the range", 300, 257, {}, {{5000, bin_limit + 1}}, 0, 0, none, 9,
       stmt::bmp_count, false},
      {"a negative bin, last", 300, 257, {}, {{~std::size_t{0}, -1}}, 0, 0, none, 9,
       stmt::bmp_count, false},
      {"the point file written again", 300, 257, {}, {}, 0, 0, point_file_again, 0, 0, false},
      {"the point file changed", 300, 257, {}, {}, 0, 0, point_file_changed, 0, 0, false},
      {"the bin file written again", 300, 257, {}, {}, 0, 0, bin_file_again, 0, 0, true},
      {"the bin file written again, a bin above the range", 300, 257, {}, {{9, 2000}}, 0, 0,
       bin_file_again, 9, stmt::bmp_count, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Scene s = scene(k.rows, k.cols, 5);
    const auto at = [](std::size_t i, std::size_t n) { return i == ~std::size_t{0} ? n - 1 : i; };
    for (auto [i, cell] : k.cells_set) s.cells[at(i, s.cells.size())] = cell;
    for (auto [i, bin] : k.bins_set) s.bins[at(i, s.bins.size())] = static_cast<std::int16_t>(bin);
    s.bins.resize(s.bins.size() - static_cast<std::size_t>(k.bins_dropped));
    for (int i = 0; i < k.bins_added; ++i) s.bins.push_back(7);

    const auto map = [&](bool kept, KeptPlacement& placement) {
      clear_folder();
      KnownRecords cells(2), bins(1);
      write_kept(file_names::cell_list, flat(s.cells), 2, cells);
      write_kept("m.txt", s.bins, 1, bins);
      if (k.change == point_file_again) write_again(file_names::cell_list);
      if (k.change == bin_file_again) write_again("m.txt");
      if (k.change == point_file_changed) {
        // Its first point moved: only the text knows.
        std::string text = testing::read_file(file_names::cell_list);
        text.replace(0, text.find(','), " 1 ");
        fs::remove(file_names::cell_list);
        testing::write_file(file_names::cell_list, text);
      }
      return outcome_of(dir_, [&](RunObserver& run) {
        MAKE_BMP("m", "tessmark", static_cast<std::int16_t>(s.rows),
                 static_cast<std::int16_t>(s.cols), 139.5, 140.5, 35.5, 36.5, run,
                 kept ? &cells : nullptr, kept ? &bins : nullptr, kept ? &placement : nullptr);
      });
    };
    KeptPlacement unused, placement;
    const Outcome text = map(false, unused);
    const Outcome kept = map(true, placement);
    EXPECT_EQ(text.error, k.error);
    EXPECT_EQ(text.statement, k.statement);
    expect_same(kept, text);
    EXPECT_EQ(placement.placed(), k.kept_placement ? 1u : 0u);
    if (k.error == 0) {
      // The image holds what the points put there, whichever way it was placed.
      std::vector<std::uint8_t> want(static_cast<std::size_t>(s.rows) * s.cols, 255);
      for (std::size_t i = 0; i < s.cells.size(); ++i) {
        auto [r, c] = s.cells[i];
        if (k.change == point_file_changed && i == 0) r = 1;
        if (r < 1 || r > s.rows || c < 1 || c > s.cols) continue;
        want[static_cast<std::size_t>(s.rows - r) * s.cols + (c - 1)] =
            static_cast<std::uint8_t>(255 - grey_level(s.bins[i]));
      }
      EXPECT_TRUE(kept.pixels.at("m") == want);
    }
  }
}

// The three maps of a run from its kept work files, the cells' last points found by the first
// map for all three, against the same maps from the files' text; then a point file written
// again, and a later map whose bins fall short.
TEST_F(KeptMapsTest, ThreeMapsAsFromTheText) {
  GridGeometry g;
  g.grid_rows = 1000;  // past the chunks of 2^19 records, and many bands of rows
  g.grid_cols = 700;
  g.data_xmin = 139.5;
  g.data_xmax = 140.5;
  g.data_ymin = 35.5;
  g.data_ymax = 36.5;
  g.cell_width_m = 3;
  g.cell_height_m = 2;
  const Scene s = scene(g.grid_rows, g.grid_cols, 11);
  ASSERT_GT(s.cells.size(), std::size_t{1} << 19);
  const auto bases = file_names::map_bases("r");
  struct Case {
    const char* what;
    bool points_again;      // the point file written again after its writer closed it
    std::size_t short_map;  // the map whose bins are one short, 3 for none
    std::size_t placed;     // maps placed from the kept values
  };
  for (const Case& k : {Case{"as written", false, 3, 3}, Case{"points written again", true, 3, 0},
                        Case{"the second map short", false, 1, 1}}) {
    SCOPED_TRACE(k.what);
    const auto run = [&](bool kept, KnownWorkFiles& written) {
      clear_folder();
      write_kept(file_names::cell_list, flat(s.cells), 2, written.cells);
      for (std::size_t i = 0; i < 3; ++i) {
        std::vector<std::int16_t> bins = s.bins;
        for (auto& b : bins) b = static_cast<std::int16_t>((b + 333 * i) % (bin_limit + 1));
        if (i == k.short_map) bins.pop_back();
        write_kept(file_names::bin_file(bases[i]), bins, 1, written.bins[i]);
      }
      if (k.points_again) write_again(file_names::cell_list);
      return outcome_of(dir_, [&](RunObserver& observer) {
        MAKE_MAPS_AND_REPORT("r", "tessmark", g, observer, kept ? &written : nullptr);
      });
    };
    KnownWorkFiles unused, written;
    const Outcome text = run(false, unused);
    const Outcome kept = run(true, written);
    expect_same(kept, text);
    EXPECT_EQ(text.error, k.short_map < 3 ? 54 : 0);
    EXPECT_EQ(written.placement.placed(), k.placed);
    if (k.short_map == 3) {
      EXPECT_EQ(text.pixels.size(), 3u);
      EXPECT_FALSE(text.files.count(file_names::cell_list));
    }
  }
}

// The point file changed between two maps of a run: the second map is placed from its text,
// as a map without kept values places it.
TEST_F(KeptMapsTest, PointFileChangedBetweenMaps) {
  const Scene s = scene(60, 50, 7);
  KnownRecords cells(2), bins_a(1), bins_b(1), unused(1);
  write_kept(file_names::cell_list, flat(s.cells), 2, cells);
  write_kept("a.txt", s.bins, 1, bins_a);
  write_kept("b.txt", s.bins, 1, bins_b);
  KeptPlacement placement;
  PixelsKept run;
  MAKE_BMP("a", "tessmark", 60, 50, 139.5, 140.5, 35.5, 36.5, run, &cells, &bins_a, &placement);
  EXPECT_EQ(placement.placed(), 1u);
  // The last point moved to the first cell, where it wins.
  std::string text = testing::read_file(file_names::cell_list);
  const std::size_t last = text.rfind('\n', text.size() - 3) + 1;
  text.replace(last, text.size() - last, " 1 , 1 \r\n\x1A");
  fs::remove(file_names::cell_list);
  testing::write_file(file_names::cell_list, text);
  MAKE_BMP("b", "tessmark", 60, 50, 139.5, 140.5, 35.5, 36.5, run, &cells, &bins_b, &placement);
  EXPECT_EQ(placement.placed(), 1u);
  write_kept("c.txt", s.bins, 1, unused);
  MAKE_BMP("c", "tessmark", 60, 50, 139.5, 140.5, 35.5, 36.5, run);
  std::vector<Cell> moved = s.cells;
  moved.back() = {1, 1};
  for (const auto& [base, points] : {std::pair{"a", s.cells}, std::pair{"b", moved}}) {
    std::vector<std::uint8_t> want(60 * 50, 255);
    for (std::size_t i = 0; i < points.size(); ++i) {
      const auto [r, c] = points[i];
      if (r >= 1 && r <= 60 && c >= 1 && c <= 50)
        want[static_cast<std::size_t>(60 - r) * 50 + (c - 1)] =
            static_cast<std::uint8_t>(255 - grey_level(s.bins[i]));
    }
    EXPECT_TRUE(run.maps.at(base) == want) << base;
  }
  EXPECT_TRUE(run.maps.at("b") == run.maps.at("c"));
  EXPECT_FALSE(run.maps.at("a") == run.maps.at("b"));
}

// A kept placement worked out for one image is worked out again for another.
TEST_F(KeptMapsTest, PlacementFollowsTheImage) {
  Scene s = scene(40, 30, 3);
  KnownRecords cells(2);
  write_kept(file_names::cell_list, flat(s.cells), 2, cells);
  KeptPlacement placement;
  for (const auto& [rows, cols] : {Cell{40, 30}, Cell{20, 30}, Cell{40, 31}, Cell{40, 30}}) {
    SCOPED_TRACE(::testing::Message() << rows << " x " << cols);
    Grid2D<std::int16_t> grid(grid_limit, grid_limit);
    ASSERT_TRUE(placement.place(cells, s.bins, rows, cols, grid));
    Grid2D<std::int16_t> want(grid_limit, grid_limit);
    for (int r = 1; r <= rows; ++r) std::fill_n(want.row(r) + 1, cols, std::int16_t{255});
    for (std::size_t i = 0; i < s.cells.size(); ++i) {
      auto [r, c] = s.cells[i];
      if (r >= 1 && r <= rows && c >= 1 && c <= cols)
        want.at(r, c) = static_cast<std::int16_t>(255 - s.bins[i]);
    }
    for (int r = 1; r <= rows; ++r)
      EXPECT_TRUE(std::equal(want.row(r) + 1, want.row(r) + 1 + cols, grid.row(r) + 1)) << r;
  }
  // Levels whose pixel is beyond 16 bits, or too few of them, are left to the point by point
  // placement, which raises their errors.
  Grid2D<std::int16_t> grid(grid_limit, grid_limit);
  std::vector<std::int16_t> levels = s.bins;
  levels[levels.size() / 2] = -32513;
  EXPECT_FALSE(placement.place(cells, levels, 40, 30, grid));
  levels[levels.size() / 2] = -32512;
  EXPECT_TRUE(placement.place(cells, levels, 40, 30, grid));
  levels.pop_back();
  EXPECT_FALSE(placement.place(cells, levels, 40, 30, grid));
  EXPECT_FALSE(placement.place(cells, s.bins, grid_limit + 1, 30, grid));
}

// The image from a grid whose cells are bytes but where some are not: the file, the error,
// its statement and the rows handed on are those of the writer that goes row by row, and
// image_of gives those rows.
TEST_F(KeptMapsTest, ImageBandsAsRowByRow) {
  struct Case {
    const char* what;
    int rows, cols;
    std::vector<std::pair<Cell, int>> bad;
  };
  const Case cases[] = {
      {"all bytes", 700, 333, {}},
      {"one column", 300, 1, {}},
      {"the first cell", 700, 333, {{{1, 1}, 256}}},
      {"the last cell", 700, 333, {{{700, 333}, -1}}},
      {"first of a band", 700, 333, {{{257, 1}, 32767}}},
      {"last of a band", 700, 333, {{{256, 333}, -32768}}},
      {"two in one band, the earlier first", 700, 334, {{{200, 3}, 300}, {{90, 100}, 300}}},
      {"two in one row", 700, 335, {{{600, 300}, -5}, {{600, 20}, 999}}},
      {"no rows", 0, 10, {}},
      {"no columns", 10, 0, {}},
  };
  std::mt19937 rng(23);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Grid2D<std::int16_t> grid(grid_limit, grid_limit);
    for (int r = 0; r <= k.rows + 1; ++r)
      for (int c = 0; c <= k.cols + 1; ++c) grid.at(r, c) = static_cast<std::int16_t>(rng() % 256);
    grid.at(0, 5) = -1;  // outside the image: never read
    grid.at(3, 0) = 999;
    if (k.rows > 0) grid.at(k.rows + 1, 1) = 300;
    for (auto [cell, v] : k.bad) grid.at(cell.first, cell.second) = static_cast<std::int16_t>(v);
    const auto rows = static_cast<std::int16_t>(k.rows), cols = static_cast<std::int16_t>(k.cols);
    const auto write = [&](auto writer) {
      clear_folder();
      GreyImage copy;
      Outcome o = outcome_of(dir_, [&](RunObserver&) { writer(copy); });
      o.pixels["copy"] = std::move(copy.pixels);
      return o;
    };
    const Outcome by_rows = write(
        [&](GreyImage& copy) { bmp::write_image_row_by_row("i.bmp", grid, rows, cols, &copy); });
    const Outcome bands =
        write([&](GreyImage& copy) { bmp::write_image("i.bmp", grid, rows, cols, &copy); });
    EXPECT_EQ(by_rows.error, k.bad.empty() ? 0 : 6);
    if (!k.bad.empty()) {
      EXPECT_EQ(by_rows.statement, stmt::bmp_image);
    }
    expect_same(bands, by_rows);
    int error = 0;
    try {
      const GreyImage img = bmp::image_of(grid, rows, cols);
      EXPECT_TRUE(img.pixels == by_rows.pixels.at("copy"));
    } catch (const RunError& e) {
      error = e.number();
    }
    EXPECT_EQ(error, by_rows.error);
  }
}

}  // namespace
}  // namespace morlan
