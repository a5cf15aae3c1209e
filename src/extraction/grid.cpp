#include "extraction/grid.hpp"

#include <cmath>
#include <string>

#include "extraction/dialogue.hpp"
#include "runtime/channels.hpp"
#include "runtime/codepage.hpp"
#include "runtime/console.hpp"
#include "runtime/frame.hpp"

namespace morlan {
namespace {

// The single-precision value of 1.00001: the grid index of a point is rounded from its
// offset plus this, so a point a hair below a step still lands on its own cell.
constexpr double index_bias = 1.0000100135803223;
// The single-precision value of 0.00669447, the squared eccentricity of the ellipsoid.
constexpr double eccentricity_sq = 0.006694470066577196;
constexpr double pi_decimal = 3.141592654;

// The text functions' middle and right parts, as views: no allocation per line.
std::string_view middle(std::string_view s, std::size_t start, std::size_t n) {
  return start - 1 >= s.size() ? std::string_view() : s.substr(start - 1, n);
}
std::string_view rightmost(std::string_view s, std::size_t n) {
  return n >= s.size() ? s : s.substr(s.size() - n);
}

std::int16_t grid_index(long double offset, double step) {
  return to_int16(offset / step + index_bias);
}

}  // namespace

void cell_sizes(GridGeometry& g) {
  const double data_ymid = static_cast<double>((static_cast<long double>(g.data_ymin) + g.data_ymax) / 2);
  const double mid_lat_rad = static_cast<double>(static_cast<long double>(data_ymid) / 180 * pi_decimal);
  const long double s = power(std::sin(static_cast<long double>(mid_lat_rad)), 2);
  const long double e = eccentricity_sq;
  g.cell_width_m = static_cast<double>(static_cast<long double>(30.91849315870623) *
                                       std::cos(static_cast<long double>(mid_lat_rad)) /
                                       std::sqrt(1 - e * s) * 2.25L);
  g.cell_height_m = static_cast<double>(static_cast<long double>(30.711509439886605) /
                                        power(1 - e * s, 1.5L) * 1.5L);
}

GridGeometry DATA_RANGE_CHECK() {
  using codepage::sjis;
  frame::set_statement(stmt::range_open);
  console::new_line();
  console::print(sjis("データ範囲チェック"));
  TextInput points(1, "point.txt");
  GridGeometry g;
  g.data_xmin = 1000;
  g.data_ymin = 1000;
  g.data_xmax = -1000;
  g.data_ymax = -1000;
  frame::set_statement(stmt::range_read);
  unsigned long n = 0;
  while (!points.eof()) {
    const double lon = points.field_double();
    const double lat = points.field_double();
    points.field_double();  // elevation
    if (lon < g.data_xmin) g.data_xmin = lon;
    if (lat < g.data_ymin) g.data_ymin = lat;
    if (lon > g.data_xmax) g.data_xmax = lon;
    if (lat > g.data_ymax) g.data_ymax = lat;
    if ((++n & 0xFFF) == 0) frame::check();
  }
  points.close();

  frame::set_statement(stmt::range_size);
  cell_sizes(g);
  g.grid_rows = grid_index(static_cast<long double>(g.data_ymax) - g.data_ymin, lat_step);
  g.grid_cols = grid_index(static_cast<long double>(g.data_xmax) - g.data_xmin, lon_step);
  g.first_row = 1;
  g.first_col = 1;
  if (g.grid_rows > grid_limit || g.grid_cols > grid_limit) {
    frame::set_statement(stmt::size_prompt);
    console::input_text(sjis("処理範囲が大きすぎます。エラー"));
    throw RunEnd{1};
  }
  return g;
}

void LOAD_GRID(const GridGeometry& g, ElevationGrid& grid) {
  frame::set_statement(stmt::grid_open);
  console::print(codepage::sjis("データ→配列　処理中"));
  for (int r = 0; r <= g.grid_rows; ++r)
    for (int c = 0; c <= g.grid_cols; ++c) grid.at(r, c) = -999.0f;

  TextInput points(1, "point.txt");
  frame::set_statement(stmt::grid_create);
  TextOutput cells(2, "point.tmp");
  std::string rec_line;
  std::string out;
  unsigned long n = 0;
  while (!points.eof()) {
    frame::set_statement(stmt::grid_read);
    points.line(rec_line);
    const std::string_view rec(rec_line);
    const double lon = static_cast<double>(text_to_number(middle(rec, 2, 13)).value);
    const double lat = static_cast<double>(text_to_number(middle(rec, 18, 12)).value);
    const double elevation = static_cast<double>(text_to_number(rightmost(rec, 6)).value);
    frame::set_statement(stmt::grid_write);
    const std::int16_t cell_row = grid_index(static_cast<long double>(lat) - g.data_ymin, lat_step);
    const std::int16_t cell_col = grid_index(static_cast<long double>(lon) - g.data_xmin, lon_step);
    out.clear();
    items::append_int(out, cell_row);
    out.push_back(',');
    items::append_int(out, cell_col);
    out.append("\r\n");
    cells.write_raw(out);
    frame::set_statement(stmt::grid_store);
    grid.at(cell_row, cell_col) = static_cast<float>(elevation);
    if ((++n & 0xFFF) == 0) frame::check();
  }
  frame::set_statement(stmt::grid_close);
  cells.close();
  points.close();
  delete_file("point.txt");
}

}  // namespace morlan
