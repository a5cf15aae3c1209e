#include "openness/mid_file.hpp"

#include <string>
#include <vector>

#include "runtime/channels.hpp"
#include "runtime/frame.hpp"
#include "runtime/numtext.hpp"

namespace morlan {
namespace {

const numtext::Image& angle_image() {
  static const numtext::Image image = numtext::parse_image("##.####");
  return image;
}

// The three reserved fields are always 0 through "###.#", "####.#" and "######.##";
// with blanks removed they read the same in every record.
constexpr std::string_view reserved_fields = ",0.0,0.0,0.00,";
// Records read together.
constexpr std::size_t chunk_records = 1 << 16;

double unmarked(double v) { return (v == 999 || v == -999) ? 0 : v; }

}  // namespace

void append_mid_record(std::string& out, float h0, double mean_max_angle, double mean_min_angle) {
  const std::size_t start = out.size();
  numtext::append_free(out, h0, numtext::single_digits);
  out.append(reserved_fields);
  numtext::append_image(out, unmarked(mean_max_angle), angle_image());
  out.push_back(',');
  numtext::append_image(out, unmarked(mean_min_angle), angle_image());
  // Every blank goes, wherever it stands.
  std::size_t w = start;
  for (std::size_t r = start; r < out.size(); ++r)
    if (out[r] != ' ') out[w++] = out[r];
  out.resize(w);
  out.append("\r\n");
}

void MID_RECORD(TextOutput& out, float h0, double mean_max_angle, double mean_min_angle) {
  std::string line;
  append_mid_record(line, h0, mean_max_angle, mean_min_angle);
  out.write_raw(line);
}

Extremes MID_EXTREMES(std::string_view out_name) {
  frame::set_statement(stmt::extremes_open);
  Extremes e;
  TextInput in(1, std::string(out_name) + ".mid");
  frame::set_statement(stmt::extremes_read);
  std::vector<double> fields(6 * chunk_records);
  // Fields 1 to 4 of a record are read and not used.
  while (const std::size_t n = in.records(fields, 6)) {
    for (std::size_t i = 0; i < n; ++i) {
      const double mean_max_angle = fields[6 * i + 4];
      const double mean_min_angle = fields[6 * i + 5];
      if (mean_max_angle > e.mean_max_hi) e.mean_max_hi = mean_max_angle;
      if (mean_min_angle > e.mean_min_hi) e.mean_min_hi = mean_min_angle;
      if (mean_max_angle < e.mean_max_lo) e.mean_max_lo = mean_max_angle;
      if (mean_min_angle < e.mean_min_lo) e.mean_min_lo = mean_min_angle;
    }
    frame::check();
  }
  in.close();
  return e;
}

}  // namespace morlan
