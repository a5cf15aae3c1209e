#include "openness/mid_file.hpp"

#include <cmath>
#include <cstdint>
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

namespace detail {

// The free format of h0 without its blank, when h0 is the single nearest to a number of
// tenths k / 10 (0 < |k| < 10^6), as every elevation read from "#####.#" text is: its six
// digits then round to k / 10 whatever the binary error. False otherwise.
bool append_tenths(std::string& out, float h0) {
  const double y = static_cast<double>(h0) * 10;  // exact: 24 bits times 10
  if (!(std::fabs(y) < 999999.5)) return false;
  const double k = std::nearbyint(y);
  // A single lies within 2^-24 of its tenths; the six digits' half unit is 5e-7 of it.
  if (k == 0 || std::fabs(y - k) >= std::fabs(y) * 1e-7) return false;
  auto t = static_cast<std::uint32_t>(std::fabs(k));
  char buf[12];
  char* const end = buf + sizeof buf;
  char* p = end;
  if (t % 10 != 0) {
    *--p = static_cast<char>('0' + t % 10);
    *--p = '.';
  }
  t /= 10;
  for (; t != 0; t /= 10) *--p = static_cast<char>('0' + t % 10);
  if (k < 0) *--p = '-';
  out.append(p, static_cast<std::size_t>(end - p));
  return true;
}

// The image "##.####" of x without blanks, when x * 10^4 lies clear of a half (its rounding
// error is far below the margin) and the field holds it. False otherwise.
bool append_angle(std::string& out, double x) {
  const double y = std::fabs(x * 10000);
  if (!(y < 90000)) return false;
  const double whole = std::floor(y);
  const double frac = y - whole;  // exact
  if (std::fabs(frac - 0.5) < 1e-6) return false;
  const auto q = static_cast<std::uint32_t>(whole) + (frac > 0.5 ? 1u : 0u);
  char buf[8];
  char* p = buf;
  if (x < 0) *p++ = '-';  // also when it rounds to 0, as the image writes it
  *p++ = static_cast<char>('0' + q / 10000);
  *p++ = '.';
  const std::uint32_t f = q % 10000;
  *p++ = static_cast<char>('0' + f / 1000);
  *p++ = static_cast<char>('0' + f / 100 % 10);
  *p++ = static_cast<char>('0' + f / 10 % 10);
  *p++ = static_cast<char>('0' + f % 10);
  out.append(buf, static_cast<std::size_t>(p - buf));
  return true;
}

}  // namespace detail

namespace {

// Appends text made by the number rendering with every blank taken out.
template <class Render>
void append_without_blanks(std::string& out, Render render) {
  const std::size_t start = out.size();
  render();
  std::size_t w = start;
  for (std::size_t r = start; r < out.size(); ++r)
    if (out[r] != ' ') out[w++] = out[r];
  out.resize(w);
}

void append_angle_field(std::string& out, double v) {
  if (!detail::append_angle(out, v))
    append_without_blanks(out, [&] { numtext::append_image(out, v, angle_image()); });
}

}  // namespace

void append_mid_record(std::string& out, float h0, double mean_max_angle, double mean_min_angle) {
  if (!detail::append_tenths(out, h0))
    append_without_blanks(out, [&] { numtext::append_free(out, h0, numtext::single_digits); });
  out.append(reserved_fields);
  append_angle_field(out, unmarked(mean_max_angle));
  out.push_back(',');
  append_angle_field(out, unmarked(mean_min_angle));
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
  while (const std::size_t n = in.records(fields, 6, 4)) {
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
