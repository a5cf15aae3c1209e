// MAKE_BMP: one bin file becomes grey levels, the grey levels are placed on the grid by the
// point file, and the grid becomes an 8-bit greyscale BMP with its world file.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extraction/dialogue.hpp"
#include "maps/bmp.hpp"
#include "maps/kept_placement.hpp"
#include "maps/levels.hpp"
#include "maps/maps.hpp"
#include "maps/world_file.hpp"
#include "run/file_names.hpp"
#include "run/run_observer.hpp"
#include "runtime/channels.hpp"
#include "runtime/console.hpp"
#include "runtime/frame.hpp"
#include "runtime/grid2d.hpp"
#include "runtime/items.hpp"
#include "runtime/parallel.hpp"
#include "runtime/text_input.hpp"
#include "runtime/value_rules.hpp"

namespace morlan {

namespace {

constexpr std::int16_t empty_cell = 255;
// Records read together: a few hundred kilobytes of integers.
constexpr std::size_t chunk_records = 1 << 19;

// The grey level of every bin, from the formula once per call.
struct GreyLevels {
  std::int16_t of_bin[bin_limit + 1];
  GreyLevels() {
    for (int b = 0; b <= bin_limit; ++b) of_bin[b] = grey_level(static_cast<std::int16_t>(b));
  }
  std::int16_t operator()(std::int16_t bin) const {
    return bin >= 0 && bin <= bin_limit ? of_bin[bin] : grey_level(bin);
  }
};

// The counts of kept bins, on all workers; false, with nothing counted, for a bin out of
// range, which the reading of the file meets and raises in its place.
bool count_kept(std::span<const std::int16_t> bins, std::vector<std::int32_t>& bin_counts) {
  struct alignas(64) Piece {
    std::array<std::int32_t, bin_limit + 1> counts{};
    bool in_range = true;
  };
  std::vector<Piece> pieces(worker_count());
  const unsigned used =
      parallel_pieces(bins.size(), 1 << 16, [&](unsigned w, std::size_t begin, std::size_t end) {
        Piece& p = pieces[w];
        for (std::size_t i = begin; i < end; ++i) {
          const std::int16_t b = bins[i];
          if (b < 0 || b > bin_limit) {
            p.in_range = false;
            return;
          }
          ++p.counts[static_cast<std::size_t>(b)];
        }
      });
  for (unsigned w = 0; w < used; ++w)
    if (!pieces[w].in_range) return false;
  for (unsigned w = 0; w < used; ++w)
    for (std::size_t b = 0; b <= bin_limit; ++b) bin_counts[b] += pieces[w].counts[b];
  return true;
}

// Counts the bins, then writes one grey level per bin to the level file; deletes the bin
// file. The stretch is fixed, so the counts only guard the bins' range.
// The levels written are kept in levels_written.
void write_levels(const std::string& bin_name, const std::string& level_name,
                  std::vector<std::int32_t>& bin_counts, const KnownRecords* bins,
                  KnownRecords& levels_written) {
  frame::set_statement(stmt::bmp_count);
  {
    TextInput in(1, bin_name);
    KnownReader bin_records(in, bins, 1);
    frame::check();
    if (!bin_records.takes_all() || !count_kept(bins->values(), bin_counts)) {
      // A chunk is counted on a thread of its own while the next is read.
      struct Chunk {
        std::vector<std::int16_t> bins = std::vector<std::int16_t>(chunk_records);
        std::size_t n = 0;
      };
      auto count = [&bin_counts](const Chunk& c) {
        for (std::size_t i = 0; i < c.n; ++i) {
          const std::int16_t b = c.bins[i];
          if (b < 0 || b > bin_limit) raise_error(9);
          ++bin_counts[static_cast<std::size_t>(b)];
        }
      };
      auto pass = ordered_pipeline<Chunk>(count, nullptr, stmt::bmp_count, 0);
      pass.run([&](Chunk& c) {
        frame::check();
        c.n = bin_records.records(c.bins);
        return c.n > 0;
      });
    }
    in.close();
  }
  frame::set_statement(stmt::bmp_levels);
  {
    const GreyLevels levels;
    TextInput in(1, bin_name);
    KnownReader bin_records(in, bins, 1);
    TextOutput out(2, level_name);
    // A chunk is turned into text and written, each on a thread of its own, while the next
    // is read.
    struct Chunk {
      std::vector<std::int16_t> bins = std::vector<std::int16_t>(chunk_records);
      std::size_t n = 0;
      unsigned used = 0;
      std::vector<items::TextBlock> texts;
      std::vector<std::vector<std::int16_t>> greys;
      std::vector<Survey> surveys;
    };
    auto compute = [&levels](Chunk& c) {
      c.used = parallel_pieces(c.n, 8192, [&](unsigned w, std::size_t begin, std::size_t end) {
        // Built in a string of the piece's own: neighbouring strings share cache lines.
        items::TextBlock text = std::move(c.texts[w]);
        text.clear();
        std::vector<std::int16_t>& greys = c.greys[w];
        greys.resize(end - begin);
        {
          items::BlockSink sink(text, items::BlockSink::int_lines(end - begin));
          for (std::size_t i = begin; i < end; ++i) {
            const std::int16_t grey = levels(c.bins[i]);
            sink.put(items::int_text(grey));
            sink.put_line_end();
            greys[i - begin] = grey;
          }
        }
        c.surveys[w] = survey_lines(text, end - begin);
        c.texts[w] = std::move(text);
      });
    };
    auto write = [&out, &levels_written](const Chunk& c) {
      for (unsigned w = 0; w < c.used; ++w) {
        out.write_raw(c.texts[w]);
        levels_written.add(c.surveys[w], c.greys[w]);
      }
    };
    auto pass = ordered_pipeline<Chunk>(compute, write, stmt::bmp_levels, stmt::bmp_levels);
    const unsigned workers = worker_count();
    for (Chunk& c : pass.chunks()) {
      c.texts.resize(workers);
      c.greys.resize(workers);
      c.surveys.resize(workers);
    }
    pass.run([&](Chunk& c) {
      frame::check();
      c.n = bin_records.records(c.bins);
      return c.n > 0;
    });
    close_all();
    levels_written.seal(out);
  }
  delete_file(bin_name);
}

// Every point's grey level into its cell; a later point on the same cell wins. The point
// file and the level file are read in lock-step, a chunk at a time; the loop ends with the
// point file, and a level file that ends first is read past its end.
void place_points(TextInput& levels, KnownReader& point_cells, KnownReader& level_records,
                  Grid2D<std::int16_t>& pixel_grid) {
  // Chunk j + 1 of both files is read, each on a thread of its own, while chunk j is placed.
  // The levels are read a whole chunk ahead: batched input stops short of what it cannot
  // read without raising anything, and a failure of its first record is held until that
  // level is needed, so the files are taken as far as the points reach, as in lock-step.
  struct Chunk {
    std::vector<std::int16_t> cells = std::vector<std::int16_t>(2 * chunk_records);
    std::vector<std::int16_t> grey = std::vector<std::int16_t>(chunk_records);
    std::size_t n = 0, m = 0;  // points read, levels read
    bool levels_ahead = true;  // the levels were read ahead, a whole chunk of them
    std::exception_ptr level_error;
  } chunks[2];
  auto read_cells = [&](Chunk& c) { c.n = point_cells.records(c.cells); };
  auto read_levels = [&](Chunk& c) {
    c.level_error = nullptr;
    try {
      c.m = level_records.records(c.grey);
    } catch (...) {
      c.m = 0;
      c.level_error = std::current_exception();
    }
  };
  Background reading_cells, reading_levels;
  reading_cells.start([&] { read_cells(chunks[0]); });
  reading_levels.start([&] { read_levels(chunks[0]); });
  for (int j = 0;; ++j) {
    Chunk& c = chunks[j % 2];
    reading_levels.finish();
    reading_cells.finish();
    if (c.n == 0) break;
    // After a short chunk the levels go in lock-step again.
    if (!c.levels_ahead) {
      c.level_error = nullptr;
      c.m = level_records.records(std::span(c.grey).first(c.n));
    }
    Chunk& next = chunks[(j + 1) % 2];
    next.levels_ahead = c.n == chunk_records && c.m == chunk_records;
    reading_cells.start([&read_cells, &next] { read_cells(next); });
    if (next.levels_ahead) reading_levels.start([&read_levels, &next] { read_levels(next); });
    const std::size_t m = std::min(c.n, c.m);
    for (std::size_t i = 0; i < m; ++i) {
      std::int16_t& cell = pixel_grid.at(c.cells[2 * i], c.cells[2 * i + 1]);
      const int value = empty_cell - c.grey[i];
      if (value > 32767) raise_error(6);  // stored into a 16-bit cell
      cell = static_cast<std::int16_t>(value);
    }
    // Fewer levels than points: the next level read raises its fault.
    if (m < c.n) {
      if (c.level_error) std::rethrow_exception(c.level_error);
      levels.field_int16();
    }
    frame::check();
  }
}

}  // namespace

// The points are shared out among the workers in pieces; where two land on one cell, the
// greater index stays, whichever worker comes first: the later point wins.
bool KeptPlacement::find_last_points(const KnownRecords& cells, int rows, int cols,
                                     const Grid2D<std::int16_t>& pixel_grid) {
  cells_ = nullptr;
  last_.reset();
  const std::size_t n = cells.records();
  const std::size_t size = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  // Left unset by new: the workers' fill is the pages' first touch. Without the memory for
  // it the points are placed one by one, as they would be without kept values.
  last_.reset(new (std::nothrow) std::int32_t[size]);
  if (!last_) return false;
  std::int32_t* const last = last_.get();
  parallel_pieces(size, 1 << 16, [&](unsigned, std::size_t begin, std::size_t end) {
    std::fill(last + begin, last + end, -1);
  });
  const std::int16_t* const v = cells.values().data();
  const int rows_ub = pixel_grid.rows_ub(), cols_ub = pixel_grid.cols_ub();
  std::atomic<bool> off_grid{false};
  parallel_pieces(n, 1 << 15, [&](unsigned, std::size_t begin, std::size_t end) {
    // A piece that is all the points has the cells to itself: each point over the one before.
    const bool alone = begin == 0 && end == n;
    bool on_grid = true;
    for (std::size_t i = begin; i < end; ++i) {
      const int r = v[2 * i], c = v[2 * i + 1];
      on_grid &= r >= 0 && r <= rows_ub && c >= 0 && c <= cols_ub;
      if (r < 1 || r > rows || c < 1 || c > cols) continue;
      std::int32_t& cell = last[static_cast<std::size_t>(r - 1) * static_cast<std::size_t>(cols) +
                                static_cast<std::size_t>(c - 1)];
      const auto index = static_cast<std::int32_t>(i);
      if (alone) {
        cell = index;
        continue;
      }
      std::atomic_ref<std::int32_t> shared(cell);
      std::int32_t seen = shared.load(std::memory_order_relaxed);
      while (seen < index &&
             !shared.compare_exchange_weak(seen, index, std::memory_order_relaxed)) {
      }
    }
    if (!on_grid) off_grid.store(true, std::memory_order_relaxed);
  });
  if (off_grid.load()) {
    last_.reset();
    return false;
  }
  cells_ = &cells;
  points_ = n;
  rows_ = rows;
  cols_ = cols;
  return true;
}

bool KeptPlacement::place(const KnownRecords& cells, std::span<const std::int16_t> levels,
                          int rows, int cols, Grid2D<std::int16_t>& pixel_grid) {
  const std::size_t n = cells.records();
  if (cells.fields() != 2 || levels.size() < n ||
      n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return false;
  if (rows < 1 || cols < 1 || rows > pixel_grid.rows_ub() || cols > pixel_grid.cols_ub())
    return false;
  if ((cells_ != &cells || points_ != n || rows_ != rows || cols_ != cols) &&
      !find_last_points(cells, rows, cols, pixel_grid))
    return false;
  // The rows gathered; beside them, each piece looks at its share of the levels for a value
  // that a 16-bit cell cannot take.
  const std::int32_t* const last = last_.get();
  std::atomic<bool> too_dark{false};
  const auto image_rows = static_cast<std::size_t>(rows);
  parallel_pieces(image_rows, 16, [&](unsigned, std::size_t begin, std::size_t end) {
    bool fits = true;
    for (std::size_t i = n * begin / image_rows; i < n * end / image_rows; ++i)
      fits &= empty_cell - levels[i] <= 32767;
    if (!fits) too_dark.store(true, std::memory_order_relaxed);
    for (std::size_t r = begin; r < end; ++r) {
      const std::int32_t* const from = last + r * static_cast<std::size_t>(cols);
      std::int16_t* const to = pixel_grid.row(static_cast<int>(r) + 1) + 1;
      for (int c = 0; c < cols; ++c) {
        const std::int32_t k = from[c];
        to[c] = k < 0 ? empty_cell
                      : static_cast<std::int16_t>(empty_cell - levels[static_cast<std::size_t>(k)]);
      }
    }
  });
  if (too_dark.load()) return false;
  ++placed_;
  return true;
}

void KeptPlacement::clear() {
  cells_ = nullptr;
  points_ = 0;
  rows_ = cols_ = 0;
  last_.reset();
}

void MAKE_BMP(const std::string& base_name, const std::string& tag, const std::int16_t& rows,
              const std::int16_t& cols, const double& west, const double& east, const double& south,
              const double& north, RunObserver& run) {
  MAKE_BMP(base_name, tag, rows, cols, west, east, south, north, run, nullptr, nullptr, nullptr);
}

void MAKE_BMP(const std::string& base_name, const std::string& tag, const std::int16_t& rows,
              const std::int16_t& cols, const double& west, const double& /*east*/,
              const double& /*south*/, const double& north, RunObserver& run,
              const KnownRecords* cells, const KnownRecords* bins, KeptPlacement* placement) {
  frame::set_statement(stmt::bmp_count);
  Grid2D<std::int16_t> pixel_grid(grid_limit, grid_limit);
  std::vector<std::int32_t> bin_counts(bin_limit + 1, 0);
  run.progress(Progress::map, base_name);

  const std::string level_name = file_names::level_file(base_name);
  KnownRecords levels_written(1);
  if (bins) levels_written.reserve(bins->records());
  write_levels(file_names::bin_file(base_name), level_name, bin_counts, bins, levels_written);

  run.progress(Progress::map_pixels);

  frame::set_statement(stmt::bmp_points);
  {
    TextInput points(1, file_names::cell_list);
    TextInput levels(3, level_name);
    KnownReader point_cells(points, cells, 2);
    KnownReader level_records(levels, &levels_written, 1);
    // Where both files are as kept, whole, the cells' last points give the image's pixels;
    // the image is all the grid shows. A lone worker places the points faster one by one
    // than it finds their last points and gathers them.
    if (placement != nullptr && worker_count() > 1 && point_cells.takes_all() &&
        level_records.takes_all() &&
        placement->place(*cells, levels_written.values(), rows, cols, pixel_grid)) {
      frame::check();
    } else {
      // The whole grid starts white, whatever part of it the image shows.
      for (int r = 1; r <= grid_limit; ++r)
        std::fill_n(pixel_grid.row(r) + 1, grid_limit, empty_cell);
      place_points(levels, point_cells, level_records, pixel_grid);
    }
    close_all();
  }
  levels_written.clear();
  if (run.writes_images()) {
    GreyImage pixels;
    bmp::write_image(file_names::image_file(base_name), pixel_grid, rows, cols,
                     run.wants_map_pixels() ? &pixels : nullptr);
    if (run.wants_map_pixels()) run.map_made(base_name, std::move(pixels));
    if (tag == world_file_tag) {
      frame::set_statement(stmt::bmp_world);
      WORLD_FILE(base_name, west, north);
    }
  } else if (run.wants_map_pixels()) {
    run.map_made(base_name, bmp::image_of(pixel_grid, rows, cols));
  }
  frame::set_statement(stmt::bmp_delete);
  delete_file(level_name);
}

}  // namespace morlan
