#include "openness/openness.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "openness/kernels.hpp"
#include "run/file_names.hpp"
#include "run/run_observer.hpp"
#include "runtime/channels.hpp"
#include "runtime/frame.hpp"
#include "runtime/parallel.hpp"
#include "runtime/text_input.hpp"
#include "runtime/value_rules.hpp"

// The openness rule as it is stated (DIRECTION_EXTREMES, direction_means) and the pass that
// applies it to every point; the pass gets the same bits faster from openness/kernels.cpp.

namespace morlan {
namespace {

constexpr float no_data = -999.0f;
// Points per chunk of the pass: small enough that the break key is honoured quickly and a
// chunk's records stay in the caches of a few processors, large enough that many workers
// do not spend their time starting and ending its steps.
std::size_t chunk_points_for(unsigned workers) {
  return std::clamp<std::size_t>(std::size_t{8192} * workers, std::size_t{1} << 16,
                                 std::size_t{1} << 17);
}
// Pieces of a chunk per worker: short pieces keep every thread busy to the chunk's end, also
// where a few workers share their processors with the threads that read and write.
constexpr unsigned pieces_per_worker = 16;

}  // namespace

Reaches openness_reaches(const GridGeometry& g, double openness_distance) {
  Reaches r;
  r.step_diag_m =
      static_cast<double>(std::sqrt(power(g.cell_width_m, 2) + power(g.cell_height_m, 2)));
  r.ns = to_int16(static_cast<long double>(openness_distance) / g.cell_height_m);
  r.ew = to_int16(static_cast<long double>(openness_distance) / g.cell_width_m);
  r.diag = to_int16(static_cast<long double>(openness_distance) / r.step_diag_m);
  return r;
}

void openness_directions(const GridGeometry& g, const Reaches& r, Direction out[8]) {
  out[0] = {+1, 0, g.cell_height_m, r.ns};
  out[1] = {0, +1, g.cell_width_m, r.ew};
  out[2] = {-1, 0, g.cell_height_m, r.ns};
  out[3] = {0, -1, g.cell_width_m, r.ew};
  out[4] = {+1, +1, r.step_diag_m, r.diag};
  out[5] = {-1, +1, r.step_diag_m, r.diag};
  out[6] = {-1, -1, r.step_diag_m, r.diag};
  out[7] = {+1, -1, r.step_diag_m, r.diag};
}

// Each sample's angle is the arctangent, in extended precision, of the difference in
// height over the distance (the difference first), stored as a double; samples outside the
// grid or without data are skipped, and the direction goes on past them.
AnglePair DIRECTION_EXTREMES(const ElevationGrid& grid, const GridGeometry& g, int cell_row,
                             int cell_col, float h0, const Direction& d) {
  AnglePair dir;  // (-999, 999) until a sample has data
  for (int k = 1; k <= d.count; ++k) {
    const int r = cell_row + k * d.dr, c = cell_col + k * d.dc;
    if (r < g.first_row || r > g.grid_rows || c < g.first_col || c > g.grid_cols) continue;
    const float h = grid.at(r, c);
    if (h == no_data) continue;
    const double elev_angle = static_cast<double>(
        std::atan((static_cast<long double>(h) - h0) / (k * static_cast<long double>(d.step))));
    if (elev_angle > dir.max) dir.max = elev_angle;
    if (elev_angle < dir.min) dir.min = elev_angle;
  }
  return dir;
}

// Sums and means in extended precision, each stored as a double; the two counts are equal,
// since a direction has a largest angle exactly when it has a smallest one.
AnglePair direction_means(const AnglePair dirs[8]) {
  double sum_max_angle = 0, sum_min_angle = 0;
  int count_max_angle = 0, count_min_angle = 0;
  for (int d = 0; d < 8; ++d) {
    if (dirs[d].max != -999) {
      ++count_max_angle;
      sum_max_angle = static_cast<double>(static_cast<long double>(sum_max_angle) + dirs[d].max);
    }
    if (dirs[d].min != 999) {
      ++count_min_angle;
      sum_min_angle = static_cast<double>(static_cast<long double>(sum_min_angle) + dirs[d].min);
    }
  }
  AnglePair means;
  if (count_max_angle > 0)
    means.max = static_cast<double>(static_cast<long double>(sum_max_angle) / count_max_angle);
  if (count_min_angle > 0)
    means.min = static_cast<double>(static_cast<long double>(sum_min_angle) / count_min_angle);
  return means;
}

AnglePair reference_openness(const ElevationGrid& grid, const GridGeometry& g, int cell_row,
                             int cell_col, const Direction dirs[8]) {
  const float h0 = grid.at(cell_row, cell_col);
  AnglePair direction_angles[8];
  for (int d = 0; d < 8; ++d)
    direction_angles[d] = DIRECTION_EXTREMES(grid, g, cell_row, cell_col, h0, dirs[d]);
  return direction_means(direction_angles);
}

unsigned openness_workers() { return worker_count(); }

namespace {

// One chunk of the pass: its cells, their means and their records, piece by piece.
struct Chunk {
  std::vector<std::int16_t> cells;
  std::vector<AnglePair> means;
  std::vector<items::TextBlock> texts;
  std::vector<std::vector<std::int16_t>> codes;  // of fields 5 and 6, piece by piece
  std::vector<char> coded;                       // every record of the piece has its codes
  std::vector<Survey> surveys;
  std::size_t read = 0;   // records read
  std::size_t count = 0;  // records to compute: those before a cell outside the grid
  unsigned pieces = 0;
};

}  // namespace

void OPENNESS_PASS(const ElevationGrid& grid, const GridGeometry& g, double openness_distance,
                   std::string_view out_name, RunObserver& run, const KnownRecords* cells,
                   KnownMid* written) {
  frame::set_statement(stmt::openness_open);
  run.progress(Progress::openness);
  const OpennessValues values = run.openness_values(g);
  TextInput points(1, file_names::cell_list);
  KnownReader point_cells(points, cells, 2);
  const Reaches reaches = openness_reaches(g, openness_distance);
  Direction dirs[8];
  openness_directions(g, reaches, dirs);
  frame::set_statement(stmt::openness_create);
  TextOutput mid(2, file_names::openness_file(out_name));
  // As many records as point.tmp can hold lines (of nine bytes at least).
  if (written) written->start_written(points.length() / 9 + 1);

  const Rays rays(grid, g, dirs);
  auto compute = [&](Chunk& c) {
    c.pieces = parallel_pieces(
        c.count, 2048,
        [&](unsigned w, std::size_t begin, std::size_t end) {
          fast_openness(grid, rays, c.cells.data(), begin, end, c.means.data());
          // Built in a string of the piece's own: neighbouring strings share cache lines.
          items::TextBlock text = std::move(c.texts[w]);
          text.clear();
          // The codes of the angles as written, when the records are kept.
          std::vector<std::int16_t>& codes = c.codes[w];
          if (written) codes.resize(2 * (end - begin));
          bool all = true;
          {
            items::BlockSink sink(text, mid_record_most * (end - begin));
            for (std::size_t i = begin; i < end; ++i) {
              const int r = c.cells[2 * i], col = c.cells[2 * i + 1];
              all = MID_RECORD(sink, grid.row(r)[col], c.means[i].max, c.means[i].min,
                               written ? &codes[2 * (i - begin)] : nullptr) &&
                    all;
            }
          }
          c.texts[w] = std::move(text);
          if (written) {
            c.coded[w] = all;
            if (all) c.surveys[w] = survey_lines(c.texts[w], end - begin);
          }
        },
        pieces_per_worker);
  };
  auto write = [&](const Chunk& c) {
    if (values) values({c.cells.data(), 2 * c.count}, {c.means.data(), c.count});
    for (unsigned w = 0; w < c.pieces; ++w) {
      mid.write_raw(c.texts[w]);
      if (!written) continue;
      if (c.coded[w]) {
        written->add_written(c.surveys[w], c.codes[w]);
      } else {
        written->drop();
      }
    }
  };
  auto pass = ordered_pipeline<Chunk>(compute, write, stmt::openness_compute, stmt::openness_write);
  const unsigned workers = openness_workers();
  const std::size_t chunk_points = chunk_points_for(workers);
  // The cells are read four chunks at a time: a longer batch keeps all workers on its text.
  const std::size_t read_ahead_points = 4 * chunk_points;
  for (Chunk& c : pass.chunks()) {
    c.cells.resize(2 * chunk_points);
    c.means.resize(chunk_points);
    c.texts.resize(pieces_per_worker * workers);
    c.codes.resize(pieces_per_worker * workers);
    c.coded.resize(pieces_per_worker * workers);
    c.surveys.resize(pieces_per_worker * workers);
  }
  std::vector<std::int16_t> ahead(2 * read_ahead_points);
  std::size_t ahead_count = 0, ahead_used = 0;
  std::int16_t prev_row = 0;
  bool outside = false;
  pass.run([&](Chunk& c) {
    frame::set_statement(stmt::openness_read);
    // The records before a cell outside the grid went out with the chunk before.
    if (outside) raise_error(9);  // the cell of record count lies outside the grid
    frame::check();
    if (ahead_used == ahead_count) {
      ahead_count = point_cells.records(ahead);
      ahead_used = 0;
    }
    c.read = std::min(chunk_points, ahead_count - ahead_used);
    std::copy_n(ahead.begin() + static_cast<std::ptrdiff_t>(2 * ahead_used), 2 * c.read,
                c.cells.begin());
    ahead_used += c.read;
    c.count = c.read;
    for (std::size_t i = 0; i < c.read; ++i) {
      const std::int16_t r = c.cells[2 * i], col = c.cells[2 * i + 1];
      if (r < 0 || r > grid.rows_ub() || col < 0 || col > grid.cols_ub()) {
        c.count = i;
        outside = true;
        break;
      }
    }
    // The progress marks in reading order, up to a cell outside the grid.
    for (std::size_t i = 0; i < c.read; ++i) {
      const std::int16_t cell_row = c.cells[2 * i];
      if (cell_row != prev_row && cell_row % 50 == 0) run.progress(Progress::openness_rows);
      prev_row = cell_row;
      if (i == c.count) break;
    }
    return c.read > 0;
  });
  frame::set_statement(stmt::openness_close);
  points.close();
  mid.close();
  if (written) written->seal(mid);
}

}  // namespace morlan
