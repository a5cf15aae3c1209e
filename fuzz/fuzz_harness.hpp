// The properties the fuzz targets check, one function per target. Each takes the raw input
// and returns an empty text when every property held, else a description of the first one
// that failed. The fuzz targets abort on a failure; the regression tests replay saved inputs
// through the same functions. A run-time error is an allowed outcome, a crash is not.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "extraction/dialogue.hpp"
#include "extraction/extract.hpp"
#include "runtime/channels.hpp"
#include "runtime/console.hpp"
#include "runtime/frame.hpp"
#include "runtime/numtext.hpp"
#include "runtime/parallel.hpp"
#include "runtime/values.hpp"

namespace morlan::fuzz {

// ---- Shared pieces ----

namespace detail {

inline std::string hex_of(std::string_view bytes, std::size_t max = 64) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  if (bytes.size() > max) out += "...";
  return out;
}

inline std::string ld_text(long double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.21Lg (%La)", v, v);
  return buf;
}

// Bit-for-bit equality of the 64-bit significand, exponent and sign.
inline bool same_bits(long double a, long double b) { return std::memcmp(&a, &b, 10) == 0; }
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A folder for the files of one process, removed when the process ends normally.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "morlan-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline const std::filesystem::path& scratch() {
  static Scratch s;
  return s.path();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::abort();
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::perror(path.c_str());
      std::abort();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Keeps the current folder of the process across a call that changes it.
class KeepCurrentDir {
 public:
  KeepCurrentDir() : saved_(std::filesystem::current_path()) {}
  ~KeepCurrentDir() {
    std::error_code ec;
    std::filesystem::current_path(saved_, ec);
  }
  KeepCurrentDir(const KeepCurrentDir&) = delete;
  KeepCurrentDir& operator=(const KeepCurrentDir&) = delete;

 private:
  std::filesystem::path saved_;
};

// Keeps the worker setting across a call that changes it.
class KeepWorkers {
 public:
  KeepWorkers() = default;
  ~KeepWorkers() { set_worker_count(0); }
  KeepWorkers(const KeepWorkers&) = delete;
  KeepWorkers& operator=(const KeepWorkers&) = delete;
};

// ---- Scanner ----

// A decimal in the plainest form strtold and the scanner agree on: sign, digits with at most
// one point, an exponent with E/e/D/d, sign and digits; no blanks anywhere.
struct PlainDecimal {
  std::size_t length = 0;  // bytes of the text
  bool negative = false;
  std::string digits;  // mantissa digits without the point
  std::size_t int_digits = 0;
  long exponent = 0;  // the written exponent, 0 without one
  bool has_exponent = false;
};

inline std::optional<PlainDecimal> plain_decimal_prefix(std::string_view t) {
  PlainDecimal d;
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) d.negative = t[i++] == '-';
  while (i < t.size() && is_digit(t[i])) d.digits.push_back(t[i++]);
  d.int_digits = d.digits.size();
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) d.digits.push_back(t[i++]);
  }
  if (d.digits.empty()) return std::nullopt;
  d.length = i;
  if (i < t.size() && (t[i] == 'E' || t[i] == 'e' || t[i] == 'D' || t[i] == 'd')) {
    std::size_t j = i + 1;
    bool neg = false;
    if (j < t.size() && (t[j] == '+' || t[j] == '-')) neg = t[j++] == '-';
    const std::size_t from = j;
    long e = 0;
    while (j < t.size() && is_digit(t[j]) && j - from < 4) e = e * 10 + (t[j++] - '0');
    if (j > from && !(j < t.size() && is_digit(t[j]))) {
      d.exponent = neg ? -e : e;
      d.has_exponent = true;
      d.length = j;
    }
  }
  return d;
}

// The value the scanner must give: the first 28 significant digits exactly, later ones as
// zeros, correctly rounded by the C library. Also the decimal exponent of the leading digit.
struct Expected {
  long double value = 0;
  long scientific = 0;  // exponent of the first significant digit; 0 for a zero
  int significant = 0;
};

inline Expected expected_value(const PlainDecimal& d) {
  std::string text = d.negative ? "-" : "";
  std::size_t first = d.digits.find_first_not_of('0');
  Expected e;
  std::string kept = d.digits;
  if (first != std::string::npos) {
    e.significant = static_cast<int>(d.digits.size() - first);
    for (std::size_t i = first + 28; i < kept.size(); ++i) kept[i] = '0';
    e.scientific = static_cast<long>(d.int_digits) - static_cast<long>(first) - 1 + d.exponent;
  }
  text += kept.substr(0, d.int_digits);
  if (d.int_digits == 0) text += "0";
  text += ".";
  text += kept.substr(d.int_digits);
  text += "0e";
  text += std::to_string(d.exponent);
  e.value = std::strtold(text.c_str(), nullptr);
  return e;
}

inline std::string check_decimal(std::string_view text, const PlainDecimal& d) {
  const numtext::Scan s = numtext::scan_number(text);
  const Expected e = expected_value(d);
  const bool moderate = std::labs(d.exponent) <= 400 && std::labs(e.scientific) <= 400;
  if (!s.ok) {
    if (moderate) return "scan_number refused the plain decimal \"" + hex_of(text) + "\"";
    return {};
  }
  if (s.length != text.size())
    return "scan_number took " + std::to_string(s.length) + " bytes of the plain decimal \"" +
           hex_of(text) + "\"";
  if (!same_bits(s.value, e.value))
    return "scan_number(\"" + hex_of(text) + "\") = " + ld_text(s.value) + ", expected " +
           ld_text(e.value);
  if (s.significant_digits != e.significant)
    return "scan_number(\"" + hex_of(text) + "\") counted " + std::to_string(s.significant_digits) +
           " significant digits, expected " + std::to_string(e.significant);
  return {};
}

// A plain decimal made from the input's bytes: digits, a point and an exponent, so that every
// input checks the rounding of one number.
inline std::string synthesized_decimal(std::string_view in) {
  if (in.size() < 3) return {};
  const auto b0 = static_cast<unsigned char>(in[0]);
  const auto b1 = static_cast<unsigned char>(in[1]);
  const std::string_view body = in.substr(2, 40);
  std::string digits;
  for (char c : body) digits.push_back(static_cast<char>('0' + static_cast<unsigned char>(c) % 10));
  const std::size_t point = b0 % (digits.size() + 1);
  std::string text = (b0 & 0x80) ? "-" : "";
  text += digits.substr(0, point);
  text += ".";
  text += digits.substr(point);
  if (b1 & 0x80) {
    static const char letters[] = "EeDd";
    text.push_back(letters[(b1 >> 5) & 3]);
    const int e = static_cast<int>(b1 & 0x1F) * 13 - 200;  // -200..203
    text += std::to_string(e);
  }
  return text;
}

inline std::string check_radix(std::string_view t) {
  const numtext::RadixScan r = numtext::scan_radix(t);
  if (r.length > t.size()) return "scan_radix length beyond the text";
  const bool letter = t.size() >= 2 && t[0] == '&' &&
                      ((t[1] >= 'A' && t[1] <= 'Z') || (t[1] >= 'a' && t[1] <= 'z'));
  if (r.ok != letter) return "scan_radix ok=" + std::to_string(r.ok) + " for \"" + hex_of(t) + "\"";
  if (!r.ok) return {};
  const bool hex = t[1] == 'H' || t[1] == 'h';
  std::size_t i = 2;
  std::uint64_t v = 0;
  bool overflow = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    int d = -1;
    if (c >= '0' && c <= (hex ? '9' : '7'))
      d = c - '0';
    else if (hex && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else if (hex && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    if (d < 0) break;
    if (!overflow) {
      v = v * (hex ? 16 : 8) + static_cast<unsigned>(d);
      overflow = v > 0xFFFFFFFFull;
    }
  }
  if (r.length != i)
    return "scan_radix(\"" + hex_of(t) + "\") took " + std::to_string(r.length) +
           " bytes, expected " + std::to_string(i);
  if (r.overflow != overflow) return "scan_radix(\"" + hex_of(t) + "\") overflow flag wrong";
  if (!overflow && r.value != v)
    return "scan_radix(\"" + hex_of(t) + "\") = " + std::to_string(r.value) + ", expected " +
           std::to_string(v);
  return {};
}

inline std::string check_scan_properties(std::string_view t) {
  const numtext::Scan s = numtext::scan_number(t);
  if (s.length > t.size()) return "scan_number length beyond the text \"" + hex_of(t) + "\"";
  if (!s.ok) return {};
  if (!std::isfinite(s.value)) return "scan_number gave a value that is not finite";
  if (s.length == 0) return "scan_number ok with no bytes taken";
  if (s.significant_digits < 0) return "negative significant digit count";
  using numtext::ExponentLetter;
  using numtext::Kind;
  const Kind want = s.letter == ExponentLetter::e   ? Kind::single
                    : s.letter == ExponentLetter::d ? Kind::dbl
                    : s.significant_digits < 8      ? Kind::single
                                                    : Kind::dbl;
  if (s.kind != want) return "scan_number kind does not follow its letter and digit count";
  // The bytes the number took are a number by themselves, the same one.
  const numtext::Scan p = numtext::scan_number(t.substr(0, s.length));
  if (!p.ok || p.length != s.length || !same_bits(p.value, s.value) || p.kind != s.kind ||
      p.significant_digits != s.significant_digits)
    return "scanning the " + std::to_string(s.length) + " bytes taken from \"" + hex_of(t) +
           "\" gives another number";
  return {};
}

// ---- console::take_fields ----

inline std::string check_take_fields(std::string_view in) {
  if (in.empty()) return {};
  const auto b0 = static_cast<unsigned char>(in[0]);
  const std::string_view line = in.substr(1);
  const int count = 1 + (b0 >> 6);
  int kinds[4];
  kinds[0] = (b0 & 63) % 5;
  kinds[1] = (b0 & 63) / 5 % 5;
  kinds[2] = (b0 & 63) / 25 % 5;
  kinds[3] = (kinds[0] + kinds[1]) % 5;
  double d[4] = {};
  float f[4] = {};
  std::int16_t i16[4] = {};
  std::int32_t i32[4] = {};
  std::string s[4];
  std::vector<FieldTarget> targets;
  bool all_text = true;
  for (int i = 0; i < count; ++i) {
    switch (kinds[i]) {
      case 0:
        targets.emplace_back(&d[i]);
        break;
      case 1:
        targets.emplace_back(&f[i]);
        break;
      case 2:
        targets.emplace_back(&i16[i]);
        break;
      case 3:
        targets.emplace_back(&i32[i]);
        break;
      default:
        targets.emplace_back(&s[i]);
        break;
    }
    all_text = all_text && kinds[i] == 4;
  }
  bool ok = false;
  try {
    ok = console::take_fields(line, targets);
  } catch (const RunError& e) {
    // Only a hexadecimal or octal value too large for its variable ends the run.
    if (e.number() != 6) return "take_fields raised error " + std::to_string(e.number());
    return {};
  }
  // Unquoted texts: the fields are the pieces between separators, blanks trimmed.
  if (all_text && line.find('"') == std::string_view::npos) {
    std::vector<std::string> pieces(1);
    for (char c : line) {
      if (c == ',' || c == ':')
        pieces.emplace_back();
      else
        pieces.back().push_back(c);
    }
    const bool fits = pieces.size() == static_cast<std::size_t>(count);
    if (ok != fits)
      return "take_fields on \"" + hex_of(line) + "\" with " + std::to_string(count) +
             " texts: " + (ok ? "accepted" : "refused");
    if (ok) {
      for (int i = 0; i < count; ++i) {
        std::string& p = pieces[static_cast<std::size_t>(i)];
        const std::size_t a = p.find_first_not_of(' ');
        p = a == std::string::npos ? std::string() : p.substr(a, p.find_last_not_of(' ') - a + 1);
        if (s[i] != p)
          return "take_fields text " + std::to_string(i) + " is \"" + hex_of(s[i]) + "\"";
      }
    }
  }
  return {};
}

// ---- File field input ----

inline std::filesystem::path fields_file() { return scratch() / "fields.txt"; }

// Lines that rest_of reads at most. The long files are made of lines that differ, so there
// the first lines tell the position.
inline std::size_t rest_lines = SIZE_MAX;

// Reads the rest of the file by lines: the position, seen from outside.
inline std::vector<std::string> rest_of(TextInput& in) {
  const std::size_t limit = rest_lines;
  std::vector<std::string> out;
  while (out.size() < limit && !in.eof()) {
    try {
      out.push_back(in.line());
    } catch (const RunError& e) {
      out.push_back("<error " + std::to_string(e.number()) + ">");
      break;
    }
  }
  return out;
}

inline bool allowed_input_error(int n) { return n == 6 || n == 15 || n == 54 || n == 58; }

// A sequence of scalar reads chosen by the header byte, until the end of the file.
inline std::string scalar_walk(const std::string& name, unsigned char h0, std::size_t size) {
  TextInput in(1, name);
  const std::size_t limit = size + 16;
  // Errors are slow to raise: after a few, the walk goes on by lines.
  int errors = 0;
  for (std::size_t step = 0;; ++step) {
    if (in.eof()) return {};
    if (step > limit) return "reads go on without reaching the end of the file";
    int div = 1;
    for (std::size_t j = 0; j < step % 3; ++j) div *= 6;
    const int op = errors < 32 ? h0 / div % 6 : 3;
    auto run = [&]() {
      switch (op) {
        case 0:
          (void)in.field_double();
          break;
        case 1:
          (void)in.field_int16();
          break;
        case 2:
          (void)in.field_text();
          break;
        case 3:
          (void)in.line();
          break;
        case 4:
          (void)in.field_single();
          break;
        default:
          (void)in.field_int32();
          break;
      }
    };
    try {
      run();
    } catch (const RunError& first) {
      ++errors;
      if (!allowed_input_error(first.number()))
        return "read " + std::to_string(op) + " raised error " + std::to_string(first.number());
      // A failed read leaves the position where it was: the same read fails the same way.
      try {
        run();
        return "read " + std::to_string(op) + " failed with error " +
               std::to_string(first.number()) + ", then succeeded when repeated";
      } catch (const RunError& again) {
        if (again.number() != first.number())
          return "read " + std::to_string(op) + " failed with error " +
                 std::to_string(first.number()) + ", then " + std::to_string(again.number());
      }
      try {
        (void)in.line();
      } catch (const RunError& e) {
        if (e.number() != 15)
          return "line after a failed field raised " + std::to_string(e.number());
        return {};
      }
    }
  }
}

template <class T>
T read_one(TextInput& in) {
  if constexpr (std::is_same_v<T, double>)
    return in.field_double();
  else
    return in.field_int16();
}

template <class T>
bool same_value(T a, T b) {
  if constexpr (std::is_same_v<T, double>)
    return same_bits(a, b);
  else
    return a == b;
}

// What the field-by-field loop gives for records of k fields.
template <class T>
struct ScalarRecords {
  std::vector<T> values;  // whole records only
  std::optional<int> error;
  std::vector<std::string> rest_after_error;  // from where the failing read left the position
  std::vector<std::string> rest_at_stop;      // from after the last whole record
};

template <class T>
ScalarRecords<T> scalar_records(const std::string& name, std::size_t k) {
  ScalarRecords<T> r;
  {
    TextInput in(1, name);
    std::vector<T> rec;
    while (!in.eof()) {
      rec.clear();
      try {
        for (std::size_t j = 0; j < k; ++j) rec.push_back(read_one<T>(in));
      } catch (const RunError& e) {
        r.error = e.number();
        break;
      }
      r.values.insert(r.values.end(), rec.begin(), rec.end());
    }
    if (r.error) r.rest_after_error = rest_of(in);
  }
  if (r.error) {  // else the loop ended at the end of the file
    TextInput in(1, name);
    for (std::size_t i = 0; i < r.values.size(); ++i) (void)read_one<T>(in);
    r.rest_at_stop = rest_of(in);
  }
  return r;
}

template <class T>
std::string compare_values(const std::vector<T>& got, const std::vector<T>& want,
                           const char* what) {
  if (got.size() != want.size())
    return std::string(what) + ": " + std::to_string(got.size()) + " values, field by field " +
           std::to_string(want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    if (!same_value(got[i], want[i]))
      return std::string(what) + ": value " + std::to_string(i) + " differs";
  return {};
}

inline std::string compare_rest(const std::vector<std::string>& got,
                                const std::vector<std::string>& want, const char* what) {
  if (got == want) return {};
  std::string msg = std::string(what) + ": the position differs; rest by lines ";
  msg += std::to_string(got.size()) + " vs " + std::to_string(want.size());
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    if (got[i] != want[i]) {
      msg += "; line " + std::to_string(i) + " \"" + hex_of(got[i], 40) + "\" vs \"" +
             hex_of(want[i], 40) + "\"";
      break;
    }
  }
  return msg;
}

// A known finding named in MORLAN_FUZZ_ALLOW (comma-separated) is let through, so that a
// run can look for others while it waits for its fix.
inline bool allowed(std::string_view key) {
  const char* env = std::getenv("MORLAN_FUZZ_ALLOW");
  if (env == nullptr) return false;
  std::string_view list(env);
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (list.substr(0, comma) == key) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// After the batched call that raised the error, the position is where the field-by-field
// loop left it: at the failing field. "error-position" also lets the start of the failing
// record through.
inline std::string compare_rest_after_error(const std::vector<std::string>& got,
                                            const std::vector<std::string>& after_error,
                                            const std::vector<std::string>& record_start,
                                            const char* what) {
  std::string f = compare_rest(got, after_error, what);
  if (!f.empty() && allowed("error-position") && got == record_start) return {};
  return f;
}

template <class T>
std::string check_records(const std::string& name, std::size_t k, std::size_t m) {
  const ScalarRecords<T> want = scalar_records<T>(name, k);
  std::vector<T> buf(m * k);
  // Up to the stopping point: calls until one returns short (or raises).
  {
    TextInput in(1, name);
    std::vector<T> got;
    std::optional<int> error;
    for (;;) {
      std::size_t n = 0;
      try {
        n = in.records(std::span<T>(buf), k);
      } catch (const RunError& e) {
        error = e.number();
        break;
      }
      if (n > m) return "records returned more records than asked for";
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n * k));
      if (n < m) break;
    }
    if (auto f = compare_values(got, want.values, "records, first run"); !f.empty()) return f;
    if (error) {
      if (error != want.error)
        return "records raised error " + std::to_string(*error) + ", field by field " +
               (want.error ? std::to_string(*want.error) : std::string("none"));
      if (auto f = compare_rest_after_error(rest_of(in), want.rest_after_error, want.rest_at_stop,
                                            "records after its error");
          !f.empty())
        return f;
    } else {
      if (auto f = compare_rest(rest_of(in), want.rest_at_stop, "records at the stopping point");
          !f.empty())
        return f;
    }
  }
  // To the end: a short call is followed by the error or by nothing.
  {
    TextInput in(1, name);
    std::vector<T> got;
    std::optional<int> error;
    bool was_short = false;
    for (;;) {
      std::size_t n = 0;
      try {
        n = in.records(std::span<T>(buf), k);
      } catch (const RunError& e) {
        error = e.number();
        break;
      }
      if (was_short && n > 0) return "records returned more after a short call";
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n * k));
      if (n == 0) break;
      was_short = n < m;
    }
    if (auto f = compare_values(got, want.values, "records, second run"); !f.empty()) return f;
    if (error != want.error)
      return "records ended with error " + (error ? std::to_string(*error) : std::string("none")) +
             ", field by field " + (want.error ? std::to_string(*want.error) : std::string("none"));
    if (error) {
      if (auto f = compare_rest_after_error(rest_of(in), want.rest_after_error, want.rest_at_stop,
                                            "records after its error");
          !f.empty())
        return f;
    } else if (!in.eof()) {
      return "records stopped before the end of the file without an error";
    }
  }
  return {};
}

inline std::string check_lines(const std::string& name, std::size_t m) {
  std::vector<std::string> want;
  std::optional<int> want_error;
  std::vector<std::string> want_rest;
  {
    TextInput in(1, name);
    while (!in.eof()) {
      try {
        want.push_back(in.line());
      } catch (const RunError& e) {
        want_error = e.number();
        break;
      }
    }
    if (want_error) want_rest = rest_of(in);
  }
  for (int pass = 0; pass < 2; ++pass) {
    // Pass 0 reads one line by line() after every short call; pass 1 only batches. Either
    // way the lines are those of line by line, to the same error or the end of the file.
    TextInput in(1, name);
    std::vector<std::string_view> views;
    std::vector<std::string> got;
    std::optional<int> error;
    for (;;) {
      std::size_t n = 0;
      try {
        n = in.lines(views, m);
      } catch (const RunError& e) {
        error = e.number();
        break;
      }
      if (n != views.size()) return "lines returned a count other than its lines";
      if (n > m) return "lines returned more lines than asked for";
      got.insert(got.end(), views.begin(), views.end());
      if (n == 0) {
        if (!in.eof()) return "lines returned none before the end of the file";
        break;
      }
      if (pass == 0 && n < m && !in.eof()) {
        try {
          got.push_back(in.line());
        } catch (const RunError& e) {
          error = e.number();
          break;
        }
      }
    }
    if (got != want)
      return "lines: " + std::to_string(got.size()) + " lines, line by line " +
             std::to_string(want.size());
    if (error != want_error)
      return "lines raised error " + (error ? std::to_string(*error) : std::string("none")) +
             ", line by line " + (want_error ? std::to_string(*want_error) : std::string("none"));
    if (error) {
      if (auto f = compare_rest(rest_of(in), want_rest, "lines after its error"); !f.empty())
        return f;
    } else if (!in.eof()) {
      return "lines stopped before the end of the file without an error";
    }
  }
  return {};
}

// Plain numeric records, k fields to a line, with values drawn from seed: what the batched
// reads take on their fast path. Short integers when small_values, else up to 20 digits.
inline void append_plain_records(std::string& out, std::size_t k, std::uint64_t& seed,
                                 bool small_values, std::size_t bytes) {
  auto next = [&seed]() {
    std::uint64_t z = (seed += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  const std::size_t goal = out.size() + bytes;
  while (out.size() < goal) {
    for (std::size_t j = 0; j < k; ++j) {
      const std::uint64_t r = next();
      if ((r & 15) == 0) out.push_back(' ');
      if (small_values) {
        out += std::to_string(static_cast<int>(r >> 16 & 0xFFFF) - 32768);
      } else {
        if (r & 16) out.push_back('-');
        const unsigned digits = 1 + static_cast<unsigned>((r >> 8) % 20);
        const unsigned point = static_cast<unsigned>((r >> 16) % (digits + 2));
        std::uint64_t d = next();
        for (unsigned i = 0; i < digits; ++i) {
          if (i == point) out.push_back('.');
          out.push_back(static_cast<char>('0' + d % 10));
          d /= 10;
          if (d == 0) d = next();
        }
      }
      if ((r & 0x300) == 0) out.push_back(' ');
      if (j + 1 < k) out.push_back(',');
    }
    out += "\r\n";
  }
}

// The file for the header byte h2 and the body: as it is; repeated past the longest field;
// placed across the end of the first input buffer behind lines of one number; or among
// plain records of k fields, enough to pass the batched reads' probe or to be split over
// the workers.
inline std::string stretched(std::string_view body, unsigned char h2, std::size_t k) {
  switch (h2 & 3) {
    case 1: {
      std::string out;
      if (body.empty()) return out;
      while (out.size() < 33000) out += body;
      return out;
    }
    case 2: {
      constexpr std::size_t boundary = std::size_t{1} << 20;
      const std::size_t lead = boundary - std::min<std::size_t>(body.size(), (h2 >> 4) * 3u);
      std::string out;
      out.reserve(lead + body.size());
      constexpr std::size_t line = 30000;
      while (out.size() + line + 8 <= lead) {
        out += "1234";
        out.append(line - 6, ' ');
        out += "\r\n";
      }
      out += "1234";
      out.append(lead - out.size() - 2, ' ');
      out += "\r\n";
      out += body;
      return out;
    }
    case 3: {
      std::uint64_t seed = std::hash<std::string_view>()(body) ^ h2;
      const bool large = (h2 & 0x10) != 0;
      const bool small_values = (h2 & 0x80) != 0;
      const std::size_t bytes = large ? 800000 : 300 * k * 8;
      std::string out;
      out.reserve(bytes + body.size() + 64);
      switch ((h2 >> 5) & 3) {
        case 0:
          out += body;
          append_plain_records(out, k, seed, small_values, bytes);
          break;
        case 1:
          append_plain_records(out, k, seed, small_values, bytes / 2);
          out += body;
          append_plain_records(out, k, seed, small_values, bytes / 2);
          break;
        case 2:
          append_plain_records(out, k, seed, small_values, bytes);
          out += body;
          break;
        default:
          append_plain_records(out, k, seed, small_values, bytes / 2);
          out += body.substr(0, body.size() / 2);
          append_plain_records(out, k, seed, small_values, bytes / 2);
          out += body.substr(body.size() / 2);
          break;
      }
      return out;
    }
    default:
      return std::string(body);
  }
}

}  // namespace detail

// numtext::scan_number and scan_radix on the input, plain decimals against the C library,
// and one field input attempt of the console on it.
inline std::string check_scanner(std::string_view in) {
  using namespace detail;
  if (auto f = check_scan_properties(in); !f.empty()) return f;
  if (auto f = check_radix(in); !f.empty()) return f;
  if (auto d = plain_decimal_prefix(in)) {
    if (d->digits.size() <= 60) {
      if (auto f = check_decimal(in.substr(0, d->length), *d); !f.empty()) return f;
    }
  }
  const std::string made = synthesized_decimal(in);
  if (!made.empty()) {
    if (auto f = check_scan_properties(made); !f.empty()) return f;
    if (auto d = plain_decimal_prefix(made)) {
      if (auto f = check_decimal(made, *d); !f.empty()) return f;
    }
  }
  return check_take_fields(in);
}

// The input as a file, read field by field and line by line; the batched reads against the
// loops they stand for.
inline std::string check_fields(std::string_view in) {
  using namespace detail;
  KeepWorkers keep_workers;
  const auto h = [&](std::size_t i) {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : static_cast<unsigned char>(0);
  };
  const unsigned char h0 = h(0), h1 = h(1), h2 = h(2);
  const std::string_view body = in.size() > 3 ? in.substr(3) : std::string_view();
  static const unsigned workers[] = {1, 2, 3, 8};
  static const std::size_t per_call[] = {1, 2, 3, 5, 8, 300, 4096, 1000000};
  set_worker_count(workers[(h2 >> 2) & 3]);
  const std::size_t k = (h1 & 3) >= 2 ? 1 : 1 + ((h1 >> 2) & 3);
  const std::size_t m = per_call[(h1 >> 4) & 7];
  const std::string content = stretched(body, h2, k);
  write_file(fields_file(), content);
  rest_lines = content.size() > (std::size_t{1} << 16) ? 64 : SIZE_MAX;
  const std::string name = fields_file().string();

  std::string failure;
  try {
    {
      // At the end with nothing left, or only the closing 1A.
      TextInput in(1, name);
      if (in.eof() != (content.empty() || content == "\x1a"))
        failure = "the end-of-file test is wrong at the start";
    }
    // The long files of plain records are there for the batched reads.
    const bool long_plain = (h2 & 3) == 3 && (h2 & 0x10) != 0;
    if (failure.empty() && !long_plain) failure = scalar_walk(name, h0, content.size());
    if (failure.empty()) {
      switch (h1 & 3) {
        case 0:
          failure = check_records<double>(name, k, m);
          break;
        case 1:
          failure = check_records<std::int16_t>(name, k, m);
          break;
        case 2:
          failure = check_lines(name, m);
          break;
        default:
          failure = check_records<double>(name, k, m);
          if (failure.empty()) failure = check_lines(name, m);
          break;
      }
    }
  } catch (const RunError& e) {
    failure = "unexpected error " + std::to_string(e.number()) + " outside a read";
  }
  close_all_channels();
  return failure;
}

// morlan::text_to_number: the result's type and value follow the text.
inline std::string check_text_to_number(std::string_view in) {
  using namespace detail;
  using Type = Number::Type;
  std::optional<Number> got;
  int error = 0;
  try {
    got = text_to_number(in);
  } catch (const RunError& e) {
    error = e.number();
  }
  if (error != 0 && error != 6) return "text_to_number raised error " + std::to_string(error);

  // The type rules on their own.
  if (got) {
    const long double v = got->value;
    switch (got->type) {
      case Type::int16:
        if (v != std::floor(v) || v < -32768 || v > 32767) return "an int16 result out of its type";
        break;
      case Type::int32:
        if (v != std::floor(v) || v < -2147483648.0L || v > 2147483647.0L)
          return "an int32 result out of its type";
        break;
      case Type::single:
        if (!std::isfinite(v) || static_cast<long double>(static_cast<float>(v)) != v)
          return "a single result that is not a single: " + ld_text(v);
        break;
      case Type::dbl:
        if (!std::isfinite(v) || static_cast<long double>(static_cast<double>(v)) != v)
          return "a double result that is not a double: " + ld_text(v);
        break;
    }
  }

  // What the text gives: blanks skipped, cut at the next blank, then the start decides.
  std::size_t i = 0;
  while (i < in.size() && in[i] == ' ') ++i;
  std::string_view t = in.substr(i);
  t = t.substr(0, t.find(' '));
  const char c = t.empty() ? '\0' : t[0];
  const char c1 = t.size() > 1 ? t[1] : '\0';
  const bool radix = c == '&' && (c1 == 'H' || c1 == 'h' || c1 == 'O' || c1 == 'o');
  const bool starts = is_digit(c) || (c == '.' && is_digit(c1)) ||
                      ((c == '+' || c == '-') && (is_digit(c1) || c1 == '.')) || radix;
  std::optional<Number> want;
  if (!starts) {
    want = Number{Type::int16, 0};
  } else if (radix) {
    const numtext::RadixScan r = numtext::scan_radix(t);
    if (!r.overflow) {
      if (r.value <= 0xFFFF)
        want = Number{Type::int16, static_cast<long double>(static_cast<std::int16_t>(
                                       static_cast<std::uint16_t>(r.value)))};
      else
        want = Number{Type::int32, static_cast<long double>(static_cast<std::int32_t>(
                                       static_cast<std::uint32_t>(r.value)))};
    }
  } else {
    const numtext::Scan s = numtext::scan_number(t);
    if (s.ok) {
      const long double v = s.value;
      const bool whole = v == std::floor(v);
      Type type;
      if (s.letter == numtext::ExponentLetter::e)
        type = Type::single;
      else if (s.letter == numtext::ExponentLetter::d)
        type = Type::dbl;
      else if (whole && v >= -32768 && v <= 32767)
        type = Type::int16;
      else if (whole && v >= -2147483648.0L && v <= 2147483647.0L)
        type = Type::int32;
      else
        type = s.significant_digits < 8 ? Type::single : Type::dbl;
      long double r = v;
      bool fits = true;
      if (type == Type::single) {
        r = static_cast<float>(v);
        fits = std::isfinite(r);
      } else if (type == Type::dbl) {
        r = static_cast<double>(v);
        fits = std::isfinite(r);
      }
      if (fits) want = Number{type, r};
    }
  }
  const std::string shown = "text_to_number(\"" + hex_of(in) + "\")";
  if (!want) {
    if (got) return shown + " gave a value where error 6 is due";
    return {};
  }
  if (!got) return shown + " raised error 6";
  if (got->type != want->type)
    return shown + " has type " + std::to_string(static_cast<int>(got->type)) + ", expected " +
           std::to_string(static_cast<int>(want->type));
  if (!(got->value == want->value))
    return shown + " = " + ld_text(got->value) + ", expected " + ld_text(want->value);
  return {};
}

// What one sheet file did to the extraction.
struct SheetOutcome {
  std::string failure;        // empty when point.txt had the expected form
  int error = 0;              // the run-time error of the extraction, 0 for none
  std::size_t lines = 0;      // lines of point.txt
  std::size_t overflows = 0;  // lines longer than 37 characters: a value overflowed its image
};

// A disc with one sheet, 533946, whose file is the input; the window covers that sheet.
inline SheetOutcome check_sheet(std::string_view in) {
  using namespace detail;
  namespace fs = std::filesystem;
  SheetOutcome out;
  KeepWorkers keep_workers;
  KeepCurrentDir keep_dir;
  const fs::path disc = scratch() / "disc";
  const fs::path run = scratch() / "run";
  fs::create_directories(disc / "data" / "5339");
  fs::create_directories(run);
  write_file(disc / "zumei.csv", "533946,x\r\n\x1a");
  write_file(disc / "data" / "5339" / "533946.mem", in);
  fs::current_path(run);
  std::error_code ec;
  fs::remove(run / "point.txt", ec);
  set_worker_count(1 + static_cast<unsigned>(in.size() % 4));

  RunParameters p;
  p.cd_drive = disc.string();
  p.data_dir = p.cd_drive + "\\data\\";
  p.ymax = 35.7500001;
  p.ymin = 35.667;
  p.xmax = 139.875;
  p.xmin = 139.75;
  try {
    EXTRACT_WINDOW_POINTS(p);
  } catch (const RunError& e) {
    out.error = e.number();
  }
  close_all_channels();
  if (out.error != 0 && out.error != 6 && out.error != 15 && out.error != 54) {
    out.failure = "the extraction raised error " + std::to_string(out.error);
    return out;
  }

  const std::optional<std::string> text = read_file(run / "point.txt");
  if (!text) {
    out.failure = "no point.txt";
    return out;
  }
  std::string_view rest(*text);
  if (rest.empty() || rest.back() != '\x1a') {
    out.failure = "point.txt does not end with 1A";
    return out;
  }
  rest.remove_suffix(1);
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) {
      out.failure = "point.txt has a line without CR LF";
      return out;
    }
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    ++out.lines;
    if (line.size() == 37 && line[14] == ',' && line[29] == ',') continue;
    if (line.size() > 37 && line.find('%') != std::string_view::npos) {
      ++out.overflows;
      continue;
    }
    out.failure = "point.txt line " + std::to_string(out.lines) + " is \"" + hex_of(line) + "\"";
    return out;
  }
  if (out.lines > 40000) out.failure = "more points than a sheet has";
  return out;
}

}  // namespace morlan::fuzz
