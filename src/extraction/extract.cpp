#include "extraction/extract.hpp"

#include <string>

#include "runtime/channels.hpp"
#include "runtime/codepage.hpp"
#include "runtime/console.hpp"
#include "runtime/frame.hpp"
#include "runtime/numtext.hpp"
#include "runtime/values.hpp"

namespace morlan {
namespace {

// The single-precision value of 1/12 degree (5 minutes of arc), held in a double.
constexpr double sheet_lat_span = 0.0833333358168602;
constexpr int sheet_points = 200;

long double digits_value(std::string_view code, long long start, long long n) {
  return text_to_number(mid(code, start, n)).value;
}

}  // namespace

SheetBounds SHEET_BOUNDS(std::string_view mesh_code) {
  const double mesh_lat0 = static_cast<double>(digits_value(mesh_code, 1, 2) * 2 / 3);
  const double mesh_lon0 = static_cast<double>(digits_value(mesh_code, 3, 2) + 100);
  const std::int16_t row_digit = to_int16(digits_value(mesh_code, 5, 1));
  const std::int16_t col_digit = to_int16(text_to_number(right(mesh_code, 1)).value);
  SheetBounds b;
  b.south = static_cast<double>(static_cast<long double>(sheet_lat_span) * row_digit + mesh_lat0);
  b.north = static_cast<double>((row_digit + 1) * static_cast<long double>(sheet_lat_span) + mesh_lat0);
  b.west = static_cast<double>(static_cast<long double>(col_digit) / 8 + mesh_lon0);
  b.east = static_cast<double>(static_cast<long double>(col_digit + 1) / 8 + mesh_lon0);
  return b;
}

void EXTRACT_WINDOW_POINTS(const RunParameters& p) {
  frame::set_statement(stmt::extract_create);
  TextOutput points(3, "point.txt");
  frame::set_statement(stmt::catalogue_open);
  TextInput catalogue(4, p.cd_drive + "\\zumei.csv");

  const numtext::Image degrees = numtext::parse_image("####.#########");
  const numtext::Image metres = numtext::parse_image("#####.#");
  std::string rec_line;
  std::string line;
  line.reserve(64);

  while (!catalogue.eof()) {
    frame::set_statement(stmt::catalogue_read);
    const std::string mesh_code = catalogue.field_text();
    const std::string sheet_name = catalogue.field_text();
    const std::string sheet_dir = p.data_dir + left(mesh_code, 4) + "\\";
    const SheetBounds b = SHEET_BOUNDS(mesh_code);
    frame::check();
    if (!(b.south <= p.ymax && b.north >= p.ymin && b.west <= p.xmax && b.east >= p.xmin)) continue;

    const std::string sheet_file = sheet_dir + mesh_code + ".mem";
    console::print(sheet_file + "  " + sheet_name);
    frame::set_statement(stmt::sheet_open);
    TextInput sheet(1, sheet_file);
    frame::set_statement(stmt::sheet_read);
    sheet.field_text();  // header record
    for (int mesh_row = 1; mesh_row <= sheet_points; ++mesh_row) {
      frame::set_statement(stmt::sheet_read);
      rec_line = sheet.field_text();
      const double lat = static_cast<double>(b.north - (static_cast<long double>(mesh_row) - 1) *
                                                           static_cast<long double>(lat_step));
      if (!(p.ymin <= lat && lat <= p.ymax)) continue;
      frame::set_statement(stmt::point_write);
      for (int mesh_col = 1; mesh_col <= sheet_points; ++mesh_col) {
        const std::string_view value_text =
            std::string_view(rec_line).substr(std::min<std::size_t>(rec_line.size(),
                                                                    (mesh_col - 1) * 5 + 9),
                                              5);
        if (value_text == "-9999") continue;
        const double elevation = static_cast<double>(text_to_number(value_text).value / 10);
        const double lon = static_cast<double>((static_cast<long double>(mesh_col) - 1) *
                                                   static_cast<long double>(lon_step) +
                                               b.west);
        if (!(p.xmin <= lon && lon < p.xmax)) continue;
        line.clear();
        numtext::append_image(line, lon, degrees);
        line.push_back(',');
        numtext::append_image(line, lat, degrees);
        line.push_back(',');
        numtext::append_image(line, elevation, metres);
        line.append("\r\n");
        points.write_raw(line);
      }
    }
    frame::set_statement(stmt::extract_close);
    sheet.close();
  }
  frame::set_statement(stmt::extract_close);
  catalogue.close();
  points.close();
}

}  // namespace morlan
