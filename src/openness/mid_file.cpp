#include "openness/mid_file.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "run/file_names.hpp"
#include "runtime/frame.hpp"
#include "runtime/known_records.hpp"
#include "runtime/numtext.hpp"
#include "runtime/parallel.hpp"
#include "runtime/plain_scan.hpp"
#include "runtime/text_input.hpp"

namespace morlan {
namespace {

const numtext::Image& angle_image() {
  static const numtext::Image image = numtext::parse_image("##.####");
  return image;
}

// The three reserved fields are always 0 through "###.#", "####.#" and "######.##";
// with blanks removed they read the same in every record.
constexpr std::string_view reserved_fields = ",0.0,0.0,0.00,";
// Records MID_EXTREMES looks through together: long stretches for the workers.
constexpr std::size_t extremes_chunk = 1 << 17;

double unmarked(double v) { return (v == 999 || v == -999) ? 0 : v; }

// A value of field 5 or 6 in ten-thousandths, as the image writes it; -0.0000 has a code of
// its own. Each code gives back the double read from its text.
constexpr std::int16_t negative_zero = -32768;

// The code of a field written in its quick form: x's ten-thousandths q (at most 32767), signed
// as the text is.
std::int16_t units_code(double x, std::uint32_t q) {
  const auto v = static_cast<std::int16_t>(q);
  return x < 0 ? (q == 0 ? negative_zero : static_cast<std::int16_t>(-v)) : v;
}

}  // namespace

// The quick forms of a record's fields, for the values they can settle (false otherwise):
// the elevation's free format and the image "##.####", blanks removed. Not static: the tests
// check them against the reference forms (tests/support/internals.hpp).
namespace detail {

// The free format of h0 without its blank at to, when h0 is the single nearest to a number
// of tenths k / 10 (0 < |k| < 10^6), as every elevation read from "#####.#" text is: its six
// digits then round to k / 10 whatever the binary error. Returns the end, or null (nothing
// written) otherwise. to must have room for 16 bytes.
char* put_tenths(char* to, float h0) {
  const double y = static_cast<double>(h0) * 10;  // exact: 24 bits times 10
  if (!(std::fabs(y) < 999999.5)) return nullptr;
  const double k = std::nearbyint(y);
  // A single lies within 2^-24 of its tenths; the six digits' half unit is 5e-7 of it.
  if (k == 0 || std::fabs(y - k) >= std::fabs(y) * 1e-7) return nullptr;
  auto t = static_cast<std::uint32_t>(std::fabs(k));
  // Written backwards from the end, whose place is known from the count of digits.
  unsigned whole = 1;
  for (std::uint32_t w = t / 10; w >= 10; w /= 10) ++whole;
  if (t < 10) whole = 0;  // 0.5: no whole digits
  char* const end = to + (k < 0 ? 1 : 0) + whole + (t % 10 != 0 ? 2 : 0);
  char* p = end;
  if (t % 10 != 0) {
    *--p = static_cast<char>('0' + t % 10);
    *--p = '.';
  }
  t /= 10;
  for (; t != 0; t /= 10) *--p = static_cast<char>('0' + t % 10);
  if (k < 0) *--p = '-';
  return end;
}

// |x| in ten-thousandths as the image "##.####" rounds it, when x * 10^4 lies clear of a half
// (its rounding error is far below the margin) and the field holds it; false otherwise.
bool angle_units(double x, std::uint32_t& q) {
  const double y = std::fabs(x * 10000);
  if (!(y < 90000)) return false;
  const double whole = std::floor(y);
  const double frac = y - whole;  // exact
  if (std::fabs(frac - 0.5) < 1e-6) return false;
  q = static_cast<std::uint32_t>(whole) + (frac > 0.5 ? 1u : 0u);
  return true;
}

// The image "##.####" of x without blanks at to, in the cases of angle_units (whose q it
// gives back). Returns the end, or null (nothing written) otherwise. to must have room for 8
// bytes.
char* put_angle(char* to, double x, std::uint32_t& q) {
  if (!angle_units(x, q)) return nullptr;
  char* p = to;
  if (x < 0) *p++ = '-';  // also when it rounds to 0, as the image writes it
  *p++ = static_cast<char>('0' + q / 10000);
  *p++ = '.';
  const std::uint32_t f = q % 10000;
  *p++ = static_cast<char>('0' + f / 1000);
  *p++ = static_cast<char>('0' + f / 100 % 10);
  *p++ = static_cast<char>('0' + f / 10 % 10);
  *p++ = static_cast<char>('0' + f % 10);
  return p;
}

bool append_tenths(std::string& out, float h0) {
  char buf[16];
  const char* const e = put_tenths(buf, h0);
  if (e == nullptr) return false;
  out.append(buf, static_cast<std::size_t>(e - buf));
  return true;
}

bool append_angle(std::string& out, double x) {
  char buf[8];
  std::uint32_t q;
  const char* const e = put_angle(buf, x, q);
  if (e == nullptr) return false;
  out.append(buf, static_cast<std::size_t>(e - buf));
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

namespace {

// The record from the quick forms of all three fields at to (room for 64 bytes); null when
// one of them has none. units: the two angles in ten-thousandths, as written.
char* put_quick_record(char* to, float h0, double mean_max_angle, double mean_min_angle,
                       std::uint32_t units[2]) {
  char* p = detail::put_tenths(to, h0);
  if (p == nullptr) return nullptr;
  std::memcpy(p, reserved_fields.data(), reserved_fields.size());
  p = detail::put_angle(p + reserved_fields.size(), unmarked(mean_max_angle), units[0]);
  if (p == nullptr) return nullptr;
  *p++ = ',';
  p = detail::put_angle(p, unmarked(mean_min_angle), units[1]);
  if (p == nullptr) return nullptr;
  *p++ = '\r';
  *p++ = '\n';
  return p;
}

}  // namespace

bool MID_RECORD(items::BlockSink& out, float h0, double mean_max_angle, double mean_min_angle,
                std::int16_t* codes) {
  char* const at = out.room(mid_record_most);
  std::uint32_t units[2];
  if (char* const e = put_quick_record(at, h0, mean_max_angle, mean_min_angle, units)) {
    out.advance(static_cast<std::size_t>(e - at));
    if (codes == nullptr) return true;
    // The codes from the same rounding as the text, where they fit.
    const double means[2] = {mean_max_angle, mean_min_angle};
    bool all = true;
    for (int f = 0; f < 2; ++f) {
      if (units[f] > 32767) {
        all = written_angle_code(means[f], codes[f]) && all;
        continue;
      }
      codes[f] = units_code(unmarked(means[f]), units[f]);
    }
    return all;
  }
  thread_local std::string text;
  text.clear();
  MID_RECORD(text, h0, mean_max_angle, mean_min_angle);
  out.put_text(text);
  if (codes == nullptr) return true;
  const bool max_coded = written_angle_code(mean_max_angle, codes[0]);
  return written_angle_code(mean_min_angle, codes[1]) && max_coded;
}

void MID_RECORD(std::string& out, float h0, double mean_max_angle, double mean_min_angle) {
  char record[mid_record_most];
  std::uint32_t units[2];
  if (const char* const e = put_quick_record(record, h0, mean_max_angle, mean_min_angle, units)) {
    out.append(record, static_cast<std::size_t>(e - record));
    return;
  }
  if (!detail::append_tenths(out, h0))
    append_without_blanks(out, [&] { numtext::append_free(out, h0, numtext::single_digits); });
  out.append(reserved_fields);
  append_angle_field(out, unmarked(mean_max_angle));
  out.push_back(',');
  append_angle_field(out, unmarked(mean_min_angle));
  out.append("\r\n");
}

namespace {

// The double of every code, from its text's value: the digits over 10^4, one rounding.
struct Decoded {
  double of[65536];
  Decoded() {
    for (int c = -32768; c < 32768; ++c)
      of[c + 32768] = static_cast<double>(static_cast<long double>(c) / 10000);
    of[negative_zero + 32768] = -0.0;
  }
  double operator()(std::int16_t code) const { return of[code + 32768]; }
};
const Decoded& decoded() {
  static const Decoded table;
  return table;
}

bool encode(double v, std::int16_t& code) {
  if (!(std::fabs(v) < 3.2767)) return false;
  const long long c = std::llrint(v * 10000);
  code = c == 0 && std::signbit(v) ? negative_zero : static_cast<std::int16_t>(c);
  const double back = decoded()(code);
  return std::memcmp(&back, &v, sizeof v) == 0;
}

// Records of the largest window, twice over (a catalogue may name sheets twice): beyond
// that nothing is kept.
constexpr std::uint64_t most_known_records = std::uint64_t{2} * 2201 * 2201;
// The shortest record the openness pass writes.
constexpr std::uint64_t shortest_record = mid_record_least;

}  // namespace

void KnownMid::prepare(std::uint64_t file_length) {
  drop();
  const std::uint64_t records = file_length / shortest_record + 1;
  if (records > most_known_records) return;
  // Reserved at once: the pages are only taken as the codes come in.
  codes_.reserve(2 * records);
  usable_ = true;
}

void KnownMid::start_written(std::uint64_t records) {
  drop();
  if (records > most_known_records) return;
  codes_.reserve(2 * records);
  usable_ = true;
}

void KnownMid::add_written(const Survey& survey, std::span<const std::int16_t> codes) {
  if (!usable_) return;
  std::size_t records = 0;
  for (const Stretch& s : survey.stretches) records += s.records;
  if (!survey.ok || codes.size() != 2 * records ||
      codes_.size() + codes.size() > codes_.capacity()) {
    usable_ = false;
    return;
  }
  stretches_.insert(stretches_.end(), survey.stretches.begin(), survey.stretches.end());
  codes_.insert(codes_.end(), codes.begin(), codes.end());
}

void KnownMid::add(std::span<const double> fields) {
  if (!usable_) return;
  const std::size_t n = fields.size() / 6, at = codes_.size();
  if (at + 2 * n > codes_.capacity()) {
    usable_ = false;
    return;
  }
  codes_.resize(at + 2 * n);
  std::atomic<bool> all{true};
  parallel_pieces(n, 16384, [&](unsigned, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (!encode(fields[6 * i + 4], codes_[at + 2 * i]) ||
          !encode(fields[6 * i + 5], codes_[at + 2 * i + 1]))
        all = false;
    }
  });
  if (!all) usable_ = false;
}

void KnownMid::add_codes(std::span<const std::int16_t> codes) {
  if (!usable_) return;
  if (codes_.size() + codes.size() > codes_.capacity()) {
    usable_ = false;
    return;
  }
  codes_.insert(codes_.end(), codes.begin(), codes.end());
}

void KnownMid::drop() {
  usable_ = false;
  read_as_ = FileIdentity{};
  std::vector<Stretch>().swap(stretches_);
  std::vector<std::int16_t>().swap(codes_);
}

MidReader::MidReader(TextInput& in, const KnownMid* known)
    : in_(in),
      known_(known),
      replay_(known != nullptr && known->usable_ ? &known->stretches_ : nullptr,
              known != nullptr && unchanged(known->read_as_, in.identity())) {}

std::size_t MidReader::records(std::span<double> fields) {
  const std::int16_t* codes;
  const std::size_t n = records(fields, codes);
  if (codes != nullptr) {
    for (std::size_t i = 0; i < n; ++i) {
      fields[6 * i + 4] = angle_of(codes[2 * i]);
      fields[6 * i + 5] = angle_of(codes[2 * i + 1]);
    }
  }
  return n;
}

std::size_t MidReader::records(std::span<double> fields, const std::int16_t*& codes) {
  codes = nullptr;
  return replay_.next(
      in_, fields.size() / 6,
      [&](std::size_t from, std::size_t) { codes = known_->codes_.data() + 2 * from; },
      [&](std::size_t want) { return in_.records(fields.first(6 * want), 6, 4); });
}

double angle_of(std::int16_t code) { return decoded()(code); }

bool written_angle_code(double mean, std::int16_t& code) {
  // The quick form of the field (put_angle), read back as its text reads.
  const double x = unmarked(mean);
  std::uint32_t q;
  if (detail::angle_units(x, q) && q <= 32767) {
    code = units_code(x, q);
    return true;
  }
  try {
    code = record_angle_code(mean);
    return true;
  } catch (const RunError&) {
    return false;
  }
}

std::int16_t record_angle_code(double mean) {
  thread_local std::string text;
  text.clear();
  append_angle_field(text, unmarked(mean));
  // An angle's field is a sign, one digit, the point and four digits.
  const bool neg = !text.empty() && text[0] == '-';
  int v = 0;
  for (std::size_t i = neg ? 1 : 0; i < text.size(); ++i) {
    if (text[i] == '.') continue;
    if (text[i] < '0' || text[i] > '9') raise_error(6);
    v = v * 10 + (text[i] - '0');
    if (v > 32767) raise_error(6);
  }
  if (neg && v == 0) return negative_zero;
  return static_cast<std::int16_t>(neg ? -v : v);
}

namespace {

// A line as the openness pass writes it: the elevation's plain digits (a minus, digits, a
// point and one digit at most, ".5" for 0.5), the reserved fields, the two angles through "##.####"
// with blanks removed, CR LF. Field input reads it as exactly its six numbers; the angles' codes
// are got from their digits. Returns the byte after the LF, or null for any other line or
// an angle that has no code (which the text reading then meets).
const char* plain_mid_line(const char* p, const char* e, std::int16_t* codes) {
  using plain::is_digit;
  if (p < e && *p == '+') return nullptr;
  plain::PlainNumber elevation;
  p = plain::take_plain_number(p, e, elevation);
  if (!plain::is_plain(elevation) || elevation.count - elevation.fraction > 7 ||
      elevation.fraction != (elevation.point ? 1u : 0u))
    return nullptr;
  if (e - p < static_cast<std::ptrdiff_t>(reserved_fields.size()) ||
      std::memcmp(p, reserved_fields.data(), reserved_fields.size()) != 0)
    return nullptr;
  p += reserved_fields.size();
  for (int f = 0; f < 2; ++f) {
    const bool neg = p < e && *p == '-';
    if (neg) ++p;
    if (e - p < 8 || !is_digit(p[0]) || p[1] != '.' || !is_digit(p[2]) || !is_digit(p[3]) ||
        !is_digit(p[4]) || !is_digit(p[5]) || p[6] != (f == 0 ? ',' : '\r'))
      return nullptr;
    const int v = (p[0] - '0') * 10000 + (p[2] - '0') * 1000 + (p[3] - '0') * 100 +
                  (p[4] - '0') * 10 + (p[5] - '0');
    if (v > 32767) return nullptr;
    codes[f] = neg ? (v == 0 ? negative_zero : static_cast<std::int16_t>(-v))
                   : static_cast<std::int16_t>(v);
    p += 7;
  }
  return *p == '\n' ? p + 1 : nullptr;
}

// Records read by field input where a line is not as the openness pass writes it.
constexpr std::size_t odd_records = 256;
// Records logged together: shorter than the later readers' batches, so that they take them.
constexpr std::size_t plain_stretch_records = 8192;

// The plain lines from begin on, up to the first other line, looked through on all workers:
// their codes (two a record) into codes, and their stretches into in's log. Returns the
// bytes taken.
std::size_t take_plain_mid_lines(TextInput& in, const char* begin, const char* end,
                                 std::vector<std::int16_t>& codes) {
  struct Piece {
    std::vector<std::int16_t> codes;
    std::vector<Stretch> stretches;
    const char* stop = nullptr;
    const char* end = nullptr;
  };
  std::vector<Piece> pieces(worker_count());
  const bool logging = in.logging();
  const unsigned used =
      parallel_line_pieces(begin, end, [&](unsigned w, const char* from, const char* to) {
        Piece& piece = pieces[w];
        const char* q = from;
        piece.end = to;
        const char* stretch = q;
        std::size_t records = 0;
        auto close_stretch = [&] {
          if (logging && records > 0) piece.stretches.push_back(known_stretch(stretch, q, records));
          stretch = q;
          records = 0;
        };
        std::int16_t two[2];
        while (q < piece.end) {
          const char* next = plain_mid_line(q, piece.end, two);
          if (next == nullptr) break;
          piece.codes.push_back(two[0]);
          piece.codes.push_back(two[1]);
          q = next;
          if (++records == plain_stretch_records) close_stretch();
        }
        close_stretch();
        piece.stop = q;
      });
  const char* taken = begin;
  for (unsigned w = 0; w < used; ++w) {
    const Piece& piece = pieces[w];
    codes.insert(codes.end(), piece.codes.begin(), piece.codes.end());
    for (const Stretch& s : piece.stretches) in.log_taken(s);
    taken = piece.stop;
    if (piece.stop != piece.end) break;
  }
  return static_cast<std::size_t>(taken - begin);
}

// The extremes of records [begin, end) of a batch, taken in order; values(i) gives the
// two angles of record i.
template <class Values>
Extremes extremes_of(std::size_t begin, std::size_t end, Values values) {
  Extremes e;
  for (std::size_t i = begin; i < end; ++i) {
    const auto [mean_max_angle, mean_min_angle] = values(i);
    if (mean_max_angle > e.mean_max_hi) e.mean_max_hi = mean_max_angle;
    if (mean_min_angle > e.mean_min_hi) e.mean_min_hi = mean_min_angle;
    if (mean_max_angle < e.mean_max_lo) e.mean_max_lo = mean_max_angle;
    if (mean_min_angle < e.mean_min_lo) e.mean_min_lo = mean_min_angle;
  }
  return e;
}

// The extremes of what comes after, folded in as the record by record tests would: a later
// value replaces one only when it is greater (or less), so of equal values (0 and -0) the
// earlier stays.
void fold(Extremes& e, const Extremes& later) {
  if (later.mean_max_hi > e.mean_max_hi) e.mean_max_hi = later.mean_max_hi;
  if (later.mean_min_hi > e.mean_min_hi) e.mean_min_hi = later.mean_min_hi;
  if (later.mean_max_lo < e.mean_max_lo) e.mean_max_lo = later.mean_max_lo;
  if (later.mean_min_lo < e.mean_min_lo) e.mean_min_lo = later.mean_min_lo;
}

}  // namespace

Extremes MID_EXTREMES(std::string_view out_name, KnownMid* known) {
  frame::set_statement(stmt::extremes_open);
  Extremes e;
  TextInput in(1, file_names::openness_file(out_name));
  frame::set_statement(stmt::extremes_read);
  const FileIdentity at_open = in.identity();
  // A file as its writer left it is read from what the writer kept; any other is read from
  // its text, and what is read kept for the passes after.
  std::optional<MidReader> kept;
  if (known && known->matches(at_open)) {
    kept.emplace(in, known);
  } else if (known) {
    known->prepare(in.length());
    in.log_stretches(known->stretches());
  }
  // A chunk is looked through on all workers, piece by piece in order, on a thread of its own
  // while the next is read. Fields 1 to 4 of a record are read and not used. The lines as
  // the openness pass writes them are read as texts; any other by field input.
  struct Chunk {
    std::vector<double> fields = std::vector<double>(6 * extremes_chunk);
    std::vector<std::int16_t> codes;
    bool coded = false;
    std::size_t n = 0;
    std::vector<Extremes> pieces;
  };
  auto look_through = [&e](Chunk& c) {
    const std::span<const double> fields = std::span<const double>(c.fields).first(6 * c.n);
    const unsigned used =
        parallel_pieces(c.n, 8192, [&](unsigned w, std::size_t begin, std::size_t end) {
          if (c.coded) {
            const std::int16_t* codes = c.codes.data();
            c.pieces[w] = extremes_of(begin, end, [codes](std::size_t i) {
              return std::pair(angle_of(codes[2 * i]), angle_of(codes[2 * i + 1]));
            });
          } else {
            c.pieces[w] = extremes_of(begin, end, [&fields](std::size_t i) {
              return std::pair(fields[6 * i + 4], fields[6 * i + 5]);
            });
          }
        });
    for (unsigned w = 0; w < used; ++w) fold(e, c.pieces[w]);
  };
  auto pass = ordered_pipeline<Chunk>(look_through, nullptr, stmt::extremes_read, 0);
  const unsigned workers = worker_count();
  for (Chunk& c : pass.chunks()) c.pieces.resize(workers);
  pass.run([&](Chunk& c) {
    frame::check();
    c.codes.clear();
    if (kept) {
      const std::int16_t* codes = nullptr;
      c.n = kept->records(c.fields, codes);
      c.coded = codes != nullptr;
      if (c.coded) c.codes.assign(codes, codes + 2 * c.n);
      return c.n > 0;
    }
    c.coded = in.take_lines([&](const char* begin, const char* end) {
      return take_plain_mid_lines(in, begin, end, c.codes);
    }) > 0;
    // Past another line by field input, a few records at a time, back to the texts.
    c.n =
        c.coded ? c.codes.size() / 2 : in.records(std::span(c.fields).first(6 * odd_records), 6, 4);
    if (c.n > 0 && known && known->usable()) {
      if (c.coded) {
        known->add_codes(c.codes);
      } else {
        known->add(std::span<const double>(c.fields).first(6 * c.n));
      }
      // The log stops with what is kept.
      if (!known->usable()) {
        in.log_stretches(nullptr);
        known->drop();
      }
    }
    return c.n > 0;
  });
  in.log_stretches(nullptr);
  // Unchanged from start to end: what was read is what the file holds.
  if (known && !kept && known->usable() && unchanged(at_open, in.identity()))
    known->read_unchanged(at_open);
  in.close();
  return e;
}

}  // namespace morlan
