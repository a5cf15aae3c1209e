// The bin files: each openness value spread over 1001 bins between the least and the
// greatest value of its kind, and the composite of the two kinds.
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "maps/levels.hpp"
#include "maps/maps.hpp"
#include "run/file_names.hpp"
#include "run/run_observer.hpp"
#include "runtime/channels.hpp"
#include "runtime/frame.hpp"
#include "runtime/items.hpp"
#include "runtime/parallel.hpp"
#include "runtime/text_input.hpp"
#include "runtime/value_rules.hpp"

namespace morlan {
namespace {

// Records read, computed and written together: enough for every worker to have a long
// piece, as each step's start costs the workers' waking.
constexpr std::size_t chunk_records = 1 << 18;

struct Statements {
  unsigned read, compute, write;
};

// One pass over the openness file: for every record an integer from its fields 5 and 6
// (the first four are skipped), one per line, computed in parallel pieces; a fault raised
// for a record comes after the lines before it. Lines puts the lines of records [begin, end)
// of a chunk into a text and their integers into values: lines(text, values, fields, begin,
// end) for fields read from the text, lines(text, values, codes, begin, end) for kept codes.
// What is written is kept in written, if given.
template <class Lines>
void integer_per_record(MidReader& in, TextOutput& out, Statements stmts, Lines& lines,
                        KnownRecords* written) {
  struct Piece {
    items::TextBlock text;
    std::vector<std::int16_t> values;
    Survey survey;
    std::exception_ptr error;
  };
  struct Chunk {
    // Left untouched, and so not in memory, while the records come from what is kept.
    std::unique_ptr<double[]> field_room =
        std::make_unique_for_overwrite<double[]>(6 * chunk_records);
    std::span<double> fields{field_room.get(), 6 * chunk_records};
    const std::int16_t* codes = nullptr;
    std::size_t n = 0;
    std::vector<Piece> pieces;
    unsigned used = 0;
  };
  auto compute = [&lines, written](Chunk& c) {
    if (c.codes != nullptr) lines.prepare();
    c.used = parallel_pieces(c.n, 4096, [&](unsigned w, std::size_t begin, std::size_t end) {
      // Built in a string of the worker's own: neighbouring pieces share cache lines.
      items::TextBlock text = std::move(c.pieces[w].text);
      text.clear();
      std::vector<std::int16_t>& values = c.pieces[w].values;
      values.clear();
      std::exception_ptr error;
      try {
        if (c.codes != nullptr) {
          lines(text, values, c.codes, begin, end);
        } else {
          lines(text, values, c.fields, begin, end);
        }
      } catch (...) {
        error = std::current_exception();
      }
      if (written && !error) c.pieces[w].survey = survey_lines(text, values.size());
      c.pieces[w].text = std::move(text);
      c.pieces[w].error = error;
    });
  };
  // The pieces up to the first that failed, then its fault.
  auto write = [&out, stmts, written](const Chunk& c) {
    for (unsigned w = 0; w < c.used; ++w) {
      out.write_raw(c.pieces[w].text);
      if (c.pieces[w].error) throw StepFault{stmts.compute, c.pieces[w].error};
      if (written) written->add(c.pieces[w].survey, c.pieces[w].values);
    }
  };
  auto pass = ordered_pipeline<Chunk>(compute, write, stmts.compute, stmts.write);
  const unsigned workers = worker_count();
  for (Chunk& c : pass.chunks()) c.pieces.resize(workers);
  pass.run([&](Chunk& c) {
    frame::set_statement(stmts.read);
    frame::check();
    c.n = in.records(c.fields, c.codes);
    return c.n > 0;
  });
}

enum class Kind { above_ground, below_ground };

// The lines of a bin file of one kind: from fields read from the text record by record,
// from kept codes through the line of each code, worked out once per pass (a code whose
// bin cannot be stored is worked out at its record, to raise the fault there).
class BinLines {
 public:
  BinLines(bool above, double least, double step) : above_(above), least_(least), step_(step) {}
  void prepare() {
    if (!of_.empty()) return;
    of_.resize(65536);
    bin_of_.resize(65536);
    parallel_pieces(65536, 4096, [&](unsigned, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        try {
          bin_of_[i] = bin_index(angle_of(code(i)), least_, step_);
          of_[i] = items::int_text(bin_of_[i]);
        } catch (const RunError&) {
          of_[i].size = 0;
        }
      }
    });
  }
  void operator()(items::TextBlock& text, std::vector<std::int16_t>& values,
                  std::span<const double> fields, std::size_t begin, std::size_t end) const {
    items::BlockSink sink(text, items::BlockSink::int_lines(end - begin));
    const std::size_t f = above_ ? 4 : 5;
    for (std::size_t i = begin; i < end; ++i) {
      const std::int16_t bin = bin_index(fields[6 * i + f], least_, step_);
      sink.put(items::int_text(bin));
      sink.put_line_end();
      values.push_back(bin);
    }
  }
  void operator()(items::TextBlock& text, std::vector<std::int16_t>& values,
                  const std::int16_t* codes, std::size_t begin, std::size_t end) const {
    items::BlockSink sink(text, items::BlockSink::int_lines(end - begin));
    const std::size_t f = above_ ? 0 : 1;
    for (std::size_t i = begin; i < end; ++i) {
      const std::int16_t c = codes[2 * i + f];
      const std::uint16_t at = static_cast<std::uint16_t>(c);
      if (of_[at].size == 0) bin_index(angle_of(c), least_, step_);  // raises its fault
      sink.put(of_[at]);
      sink.put_line_end();
      values.push_back(bin_of_[at]);
    }
  }

 private:
  static std::int16_t code(std::size_t i) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(i));
  }
  bool above_;
  double least_, step_;
  std::vector<items::IntText> of_;  // by the code's 16 bits; size 0: it raises a fault
  std::vector<std::int16_t> bin_of_;
};

// The lines of the composite bin file: the geometric mean of a record's two values scaled
// to 0..1000, in this order of operations. For kept codes the two factors that depend on one
// value alone come from tables made once per pass.
class CompositeLines {
 public:
  explicit CompositeLines(const Extremes& e) : scale_(e) {}
  void prepare() {
    if (scale_.flat() || !scaled_max_.empty()) return;
    scaled_max_.resize(65536);
    offset_min_.resize(65536);
    scaled_max_d_.resize(65536);
    offset_min_d_.resize(65536);
    parallel_pieces(65536, 4096, [&](unsigned, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const double v = angle_of(static_cast<std::int16_t>(static_cast<std::uint16_t>(i)));
        scaled_max_[i] = scale_.scaled_max(v);
        offset_min_[i] = scale_.offset_min(v);
        scaled_max_d_[i] = static_cast<double>(scaled_max_[i]);
        offset_min_d_[i] = static_cast<double>(offset_min_[i]);
      }
    });
  }
  void operator()(items::TextBlock& text, std::vector<std::int16_t>& values,
                  std::span<const double> fields, std::size_t begin, std::size_t end) const {
    items::BlockSink sink(text, items::BlockSink::int_lines(end - begin));
    for (std::size_t i = begin; i < end; ++i) {
      const std::int16_t v = scale_(fields[6 * i + 4], fields[6 * i + 5]);
      sink.put(items::int_text(v));
      sink.put_line_end();
      values.push_back(v);
    }
  }
  void operator()(items::TextBlock& text, std::vector<std::int16_t>& values,
                  const std::int16_t* codes, std::size_t begin, std::size_t end) const {
    items::BlockSink sink(text, items::BlockSink::int_lines(end - begin));
    for (std::size_t i = begin; i < end; ++i) {
      const auto a = static_cast<std::uint16_t>(codes[2 * i]);
      const auto b = static_cast<std::uint16_t>(codes[2 * i + 1]);
      const std::int16_t v = scale_.flat() ? 0
                                           : scale_.quick_mean(scaled_max_d_[a], offset_min_d_[b],
                                                               scaled_max_[a], offset_min_[b]);
      sink.put(items::int_text(v));
      sink.put_line_end();
      values.push_back(v);
    }
  }

 private:
  CompositeScale scale_;
  std::vector<long double> scaled_max_, offset_min_;  // by the code's 16 bits
  std::vector<double> scaled_max_d_, offset_min_d_;   // the same rounded to double
};

void bin_pass(std::string_view out_name, const Extremes& e, Kind kind, const KnownMid* known,
              KnownRecords* written) {
  const bool above = kind == Kind::above_ground;
  const double least = above ? e.mean_max_lo : e.mean_min_lo;
  const double step =
      above ? bin_step(e.mean_max_lo, e.mean_max_hi) : bin_step(e.mean_min_lo, e.mean_min_hi);
  frame::set_statement(stmt::bin_open);
  const auto bases = file_names::map_bases(out_name);
  TextInput in(1, file_names::openness_file(out_name));
  TextOutput out(2, file_names::bin_file(bases[above ? 0 : 1]));
  MidReader records(in, known);
  if (written) written->reserve(static_cast<std::size_t>(in.length() / mid_record_least + 1));
  BinLines lines(above, least, step);
  integer_per_record(records, out, {stmt::bin_read, stmt::bin_compute, stmt::bin_write}, lines,
                     written);
  in.close();
  out.close();
  if (written) written->seal(out);
}

}  // namespace

void FREQUENCY_BINS(std::string_view out_name, const Extremes& e, RunObserver& run,
                    const KnownMid* known, KnownWorkFiles* written) {
  run.progress(Progress::bins_above);
  bin_pass(out_name, e, Kind::above_ground, known, written ? &written->bins[0] : nullptr);
  run.progress(Progress::bins_below);
  bin_pass(out_name, e, Kind::below_ground, known, written ? &written->bins[1] : nullptr);
}

void COMPOSITE_BINS(std::string_view out_name, const Extremes& e, RunObserver& run,
                    const KnownMid* known, KnownWorkFiles* written) {
  run.progress(Progress::composite);
  const std::string mid_name = file_names::openness_file(out_name);
  frame::set_statement(stmt::composite_open);
  TextInput in(1, mid_name);
  TextOutput out(2, file_names::bin_file(file_names::map_bases(out_name)[2]));
  MidReader records(in, known);
  if (written) {
    written->bins[2].reserve(static_cast<std::size_t>(in.length() / mid_record_least + 1));
  }
  CompositeLines lines(e);
  integer_per_record(records, out,
                     {stmt::composite_read, stmt::composite_compute, stmt::composite_write}, lines,
                     written ? &written->bins[2] : nullptr);
  in.close();
  out.close();
  if (written) written->bins[2].seal(out);
  frame::set_statement(stmt::composite_delete);
  delete_file(mid_name);
}

}  // namespace morlan
