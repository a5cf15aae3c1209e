// The bin files: each openness value spread over 1001 bins between the least and the
// greatest value of its kind, and the composite of the two kinds.
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "maps/maps.hpp"
#include "runtime/channels.hpp"
#include "runtime/codepage.hpp"
#include "runtime/console.hpp"
#include "runtime/frame.hpp"
#include "runtime/parallel.hpp"
#include "runtime/values.hpp"

namespace morlan {
namespace {

// Records read, computed and written together.
constexpr std::size_t chunk_records = 1 << 16;

// The width of one bin, rounded to a double: the quotients below use it as stored.
double bin_step(double least, double greatest) {
  return static_cast<double>((static_cast<long double>(greatest) - least) / 1000);
}

// A kind whose values are all equal has no width to divide by; all its points share bin 0.
std::int16_t bin_index(double value, double least, double step) {
  if (step == 0) return 0;
  return to_int16(int_part((static_cast<long double>(value) - least) / step));
}

struct Statements {
  unsigned read, compute, write;
};

// One pass over the openness file: for every record an integer from its fields 5 and 6
// (the first four are skipped), one per line. Chunk j + 1 is read on a thread of its own
// while chunk j is computed and formatted in parallel pieces and written in order; a fault
// raised for a record comes after the lines before it.
template <class Value>
void integer_per_record(MidReader& in, TextOutput& out, Statements stmts, Value value) {
  struct Piece {
    std::string text;
    std::exception_ptr error;
  };
  struct Chunk {
    std::vector<double> fields = std::vector<double>(6 * chunk_records);
    std::size_t n = 0;
  };
  std::vector<Piece> pieces(worker_count());
  ReadAhead<Chunk> chunks([&in](Chunk& c) { c.n = in.records(c.fields); });
  for (;;) {
    frame::set_statement(stmts.read);
    const Chunk* c = chunks.next();
    if (c == nullptr) break;
    const std::size_t n = c->n;
    const std::vector<double>& fields = c->fields;
    frame::set_statement(stmts.compute);
    const unsigned used =
        parallel_pieces(n, 4096, [&](unsigned w, std::size_t begin, std::size_t end) {
          // Built in a string of the worker's own: neighbouring pieces share cache lines.
          std::string text = std::move(pieces[w].text);
          text.clear();
          std::exception_ptr error;
          try {
            for (std::size_t i = begin; i < end; ++i) {
              items::append_int(text, value(fields[6 * i + 4], fields[6 * i + 5]));
              text.append("\r\n");
            }
          } catch (...) {
            error = std::current_exception();
          }
          pieces[w].text = std::move(text);
          pieces[w].error = error;
        });
    frame::set_statement(stmts.write);
    for (unsigned w = 0; w < used; ++w) {
      out.write_raw(pieces[w].text);
      if (pieces[w].error) {
        frame::set_statement(stmts.compute);
        std::rethrow_exception(pieces[w].error);
      }
    }
    frame::check();
  }
}

enum class Kind { above_ground, below_ground };

void bin_pass(std::string_view out_name, const Extremes& e, Kind kind, const KnownMid* known) {
  const bool above = kind == Kind::above_ground;
  const double least = above ? e.mean_max_lo : e.mean_min_lo;
  const double step =
      above ? bin_step(e.mean_max_lo, e.mean_max_hi) : bin_step(e.mean_min_lo, e.mean_min_hi);
  frame::set_statement(stmt::bin_open);
  TextInput in(1, std::string(out_name) + ".mid");
  TextOutput out(2, std::string(out_name) + (above ? "_chijou.txt" : "_chika.txt"));
  MidReader records(in, known);
  integer_per_record(records, out, {stmt::bin_read, stmt::bin_compute, stmt::bin_write},
                     [&](double mean_max_angle, double mean_min_angle) {
                       return bin_index(above ? mean_max_angle : mean_min_angle, least, step);
                     });
  in.close();
  out.close();
}

}  // namespace

void FREQUENCY_BINS(std::string_view out_name, const Extremes& e, const KnownMid* known) {
  using codepage::sjis;
  // The empty line also ends the line of progress marks the openness pass leaves open.
  console::new_line();
  console::print(sjis("地上開度度数分布計算中　時間がかかります。"));
  bin_pass(out_name, e, Kind::above_ground, known);
  console::print(sjis("地下開度度数分布計算中　時間がかかります。"));
  bin_pass(out_name, e, Kind::below_ground, known);
}

void COMPOSITE_BINS(std::string_view out_name, const Extremes& e, const KnownMid* known) {
  console::print(codepage::sjis("## 開度合成中　時間がかかります。## "));
  const double mean_max_step = bin_step(e.mean_max_lo, e.mean_max_hi);
  const double mean_min_step = bin_step(e.mean_min_lo, e.mean_min_hi);
  // A kind whose values are all equal contributes a factor of 0, so every point gets 0.
  const bool flat = mean_max_step == 0 || mean_min_step == 0;
  const std::string mid_name = std::string(out_name) + ".mid";
  frame::set_statement(stmt::composite_open);
  TextInput in(1, mid_name);
  TextOutput out(2, std::string(out_name) + ".txt");
  MidReader records(in, known);
  integer_per_record(
      records, out, {stmt::composite_read, stmt::composite_compute, stmt::composite_write},
      [&](double mean_max_angle, double mean_min_angle) -> std::int16_t {
        if (flat) return 0;
        // The geometric mean of the two values scaled to 0..1000, in this order of operations.
        const long double f =
            (static_cast<long double>(mean_max_angle) - e.mean_max_lo) / mean_max_step;
        long double p = f * (static_cast<long double>(mean_min_angle) - e.mean_min_lo);
        p = p / mean_min_step;
        if (p < 0) raise_error(5);  // the square root of a negative number
        return to_int16(int_part(std::sqrt(p)));
      });
  in.close();
  out.close();
  frame::set_statement(stmt::composite_delete);
  delete_file(mid_name);
}

}  // namespace morlan
