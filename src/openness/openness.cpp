#include "openness/openness.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "runtime/channels.hpp"
#include "runtime/codepage.hpp"
#include "runtime/console.hpp"
#include "runtime/frame.hpp"
#include "runtime/parallel.hpp"
#include "runtime/values.hpp"

namespace morlan {
namespace {

constexpr float no_data = -999.0f;
// Points per chunk: small enough that the break key is honoured quickly, large enough
// to keep every worker busy.
constexpr std::size_t chunk_points = 1 << 16;

}  // namespace

Reaches openness_reaches(const GridGeometry& g, double openness_distance) {
  Reaches r;
  r.step_diag_m = static_cast<double>(
      std::sqrt(power(g.cell_width_m, 2) + power(g.cell_height_m, 2)));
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

// The arctangent is monotonic, and so is rounding to a double, so the largest angle is
// the angle of the largest slope: one arctangent per direction end instead of one per
// sample. Slopes are formed exactly as the angle's argument would be (extended precision;
// k times the step is exact there).
AnglePair DIRECTION_EXTREMES(const ElevationGrid& grid, const GridGeometry& g, int cell_row,
                             int cell_col, float h0, const Direction& d) {
  int kmax = d.count;
  if (d.dr > 0) kmax = std::min(kmax, g.grid_rows - cell_row);
  if (d.dr < 0) kmax = std::min(kmax, cell_row - g.first_row);
  if (d.dc > 0) kmax = std::min(kmax, g.grid_cols - cell_col);
  if (d.dc < 0) kmax = std::min(kmax, cell_col - g.first_col);
  AnglePair out;
  if (kmax <= 0) return out;
  const float* p = grid.row(cell_row) + cell_col;
  const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(d.dr) *
                                    static_cast<std::ptrdiff_t>(grid.stride()) +
                                d.dc;
  const long double base = h0;
  const long double step = d.step;
  long double hi = 0, lo = 0;
  bool any = false;
  for (int k = 1; k <= kmax; ++k) {
    const float h = p[k * offset];
    if (h == no_data) continue;
    const long double slope = (static_cast<long double>(h) - base) / (k * step);
    if (!any) {
      hi = lo = slope;
      any = true;
    } else {
      if (slope > hi) hi = slope;
      if (slope < lo) lo = slope;
    }
  }
  if (any) {
    out.max = static_cast<double>(std::atan(hi));
    out.min = static_cast<double>(std::atan(lo));
  }
  return out;
}

AnglePair point_openness(const ElevationGrid& grid, const GridGeometry& g, int cell_row,
                         int cell_col, const Direction dirs[8]) {
  const float h0 = grid.row(cell_row)[cell_col];
  double sum_max = 0, sum_min = 0;
  int count_max = 0, count_min = 0;
  for (int d = 0; d < 8; ++d) {
    const AnglePair a = DIRECTION_EXTREMES(grid, g, cell_row, cell_col, h0, dirs[d]);
    if (a.max != -999) {
      ++count_max;
      sum_max = static_cast<double>(static_cast<long double>(sum_max) + a.max);
    }
    if (a.min != 999) {
      ++count_min;
      sum_min = static_cast<double>(static_cast<long double>(sum_min) + a.min);
    }
  }
  AnglePair mean;
  if (count_max > 0) mean.max = static_cast<double>(static_cast<long double>(sum_max) / count_max);
  if (count_min > 0) mean.min = static_cast<double>(static_cast<long double>(sum_min) / count_min);
  return mean;
}

void set_openness_workers(unsigned n) { set_worker_count(n); }
unsigned openness_workers() { return worker_count(); }

Extremes OPENNESS_PASS(const ElevationGrid& grid, const GridGeometry& g, double openness_distance,
                       std::string_view out_name) {
  frame::set_statement(stmt::openness_open);
  console::print(codepage::sjis("開度計算処理中（時間がかかります。）"));
  TextInput points(1, "point.tmp");
  const Reaches reaches = openness_reaches(g, openness_distance);
  Direction dirs[8];
  openness_directions(g, reaches, dirs);
  frame::set_statement(stmt::openness_create);
  TextOutput mid(2, std::string(out_name) + ".mid");

  const unsigned workers = openness_workers();
  std::vector<std::int16_t> rows, cols;
  rows.reserve(chunk_points);
  cols.reserve(chunk_points);
  std::vector<std::string> texts(workers);
  std::int16_t prev_row = 0;

  while (!points.eof()) {
    // Read a chunk in file order; the progress marks go out as the rows come in.
    frame::set_statement(stmt::openness_read);
    rows.clear();
    cols.clear();
    while (rows.size() < chunk_points && !points.eof()) {
      const std::int16_t cell_row = points.field_int16();
      const std::int16_t cell_col = points.field_int16();
      if (cell_row != prev_row && cell_row % 50 == 0) console::print(" *", Sep::none);
      prev_row = cell_row;
      grid.at(cell_row, cell_col);  // a position outside the grid is error 9
      rows.push_back(cell_row);
      cols.push_back(cell_col);
    }

    frame::set_statement(stmt::openness_compute);
    const std::size_t n = rows.size();
    const unsigned used = static_cast<unsigned>(std::min<std::size_t>(workers, (n + 1023) / 1024));
    auto work = [&](unsigned w) {
      const std::size_t begin = n * w / used, end = n * (w + 1) / used;
      std::string& text = texts[w];
      text.clear();
      for (std::size_t i = begin; i < end; ++i) {
        const AnglePair m = point_openness(grid, g, rows[i], cols[i], dirs);
        append_mid_record(text, grid.row(rows[i])[cols[i]], m.max, m.min);
      }
    };
    if (used <= 1) {
      work(0);
    } else {
      std::vector<std::thread> threads;
      threads.reserve(used - 1);
      for (unsigned w = 1; w < used; ++w) threads.emplace_back(work, w);
      work(0);
      for (auto& t : threads) t.join();
    }

    frame::set_statement(stmt::openness_write);
    for (unsigned w = 0; w < std::max(used, 1u); ++w) mid.write_raw(texts[w]);
    frame::check();
  }
  frame::set_statement(stmt::openness_close);
  points.close();
  mid.close();
  return MID_EXTREMES(out_name);
}

}  // namespace morlan
