// The bin files: each openness value spread over 1001 bins between the least and the
// greatest value of its kind, and the composite of the two kinds.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "maps/maps.hpp"
#include "runtime/channels.hpp"
#include "runtime/codepage.hpp"
#include "runtime/console.hpp"
#include "runtime/frame.hpp"
#include "runtime/values.hpp"

namespace morlan {
namespace {

// The width of one bin, rounded to a double: the quotients below use it as stored.
double bin_step(double least, double greatest) {
  return static_cast<double>((static_cast<long double>(greatest) - least) / 1000);
}

// Fields 5 and 6 of one record of the openness file; the first four are skipped.
struct Angles {
  double mean_max_angle;
  double mean_min_angle;
};

Angles read_angles(TextInput& in) {
  for (int i = 0; i < 4; ++i) in.field_double();
  const double mean_max_angle = in.field_double();
  const double mean_min_angle = in.field_double();
  return {mean_max_angle, mean_min_angle};
}

// A kind whose values are all equal has no width to divide by; all its points share bin 0.
std::int16_t bin_index(double value, double least, double step) {
  if (step == 0) return 0;
  return to_int16(int_part((static_cast<long double>(value) - least) / step));
}

enum class Kind { above_ground, below_ground };

void bin_pass(std::string_view out_name, const Extremes& e, Kind kind) {
  const bool above = kind == Kind::above_ground;
  const double least = above ? e.mean_max_lo : e.mean_min_lo;
  const double step =
      above ? bin_step(e.mean_max_lo, e.mean_max_hi) : bin_step(e.mean_min_lo, e.mean_min_hi);
  frame::set_statement(stmt::bin_open);
  TextInput in(1, std::string(out_name) + ".mid");
  TextOutput out(2, std::string(out_name) + (above ? "_chijou.txt" : "_chika.txt"));
  unsigned long n = 0;
  while (!in.eof()) {
    frame::set_statement(stmt::bin_read);
    const Angles a = read_angles(in);
    frame::set_statement(stmt::bin_compute);
    const std::int16_t bin = bin_index(above ? a.mean_max_angle : a.mean_min_angle, least, step);
    frame::set_statement(stmt::bin_write);
    out.print_int(bin);
    if ((++n & 0xFFF) == 0) frame::check();
  }
  in.close();
  out.close();
}

}  // namespace

void FREQUENCY_BINS(std::string_view out_name, const Extremes& e) {
  using codepage::sjis;
  // The empty line also ends the line of progress marks the openness pass leaves open.
  console::new_line();
  console::print(sjis("地上開度度数分布計算中　時間がかかります。"));
  bin_pass(out_name, e, Kind::above_ground);
  console::print(sjis("地下開度度数分布計算中　時間がかかります。"));
  bin_pass(out_name, e, Kind::below_ground);
}

void COMPOSITE_BINS(std::string_view out_name, const Extremes& e) {
  console::print(codepage::sjis("## 開度合成中　時間がかかります。## "));
  const double mean_max_step = bin_step(e.mean_max_lo, e.mean_max_hi);
  const double mean_min_step = bin_step(e.mean_min_lo, e.mean_min_hi);
  // A kind whose values are all equal contributes a factor of 0, so every point gets 0.
  const bool flat = mean_max_step == 0 || mean_min_step == 0;
  const std::string mid_name = std::string(out_name) + ".mid";
  frame::set_statement(stmt::composite_open);
  TextInput in(1, mid_name);
  TextOutput out(2, std::string(out_name) + ".txt");
  unsigned long n = 0;
  while (!in.eof()) {
    frame::set_statement(stmt::composite_read);
    const Angles a = read_angles(in);
    frame::set_statement(stmt::composite_compute);
    std::int16_t composite = 0;
    if (!flat) {
      // The geometric mean of the two values scaled to 0..1000, in this order of operations.
      const long double f =
          (static_cast<long double>(a.mean_max_angle) - e.mean_max_lo) / mean_max_step;
      long double p = f * (static_cast<long double>(a.mean_min_angle) - e.mean_min_lo);
      p = p / mean_min_step;
      if (p < 0) raise_error(5);  // the square root of a negative number
      composite = to_int16(int_part(std::sqrt(p)));
    }
    frame::set_statement(stmt::composite_write);
    out.print_int(composite);
    if ((++n & 0xFFF) == 0) frame::check();
  }
  in.close();
  out.close();
  frame::set_statement(stmt::composite_delete);
  delete_file(mid_name);
}

}  // namespace morlan
