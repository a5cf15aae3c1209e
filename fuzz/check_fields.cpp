#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "checks_common.hpp"
#include "fuzz_harness.hpp"
#include "runtime/channels.hpp"
#include "runtime/frame.hpp"
#include "runtime/parallel.hpp"
#include "runtime/text_input.hpp"

namespace morlan::fuzz {
namespace {

using namespace detail;

// ---- File field input ----

std::filesystem::path fields_file() { return scratch() / "fields.txt"; }

// The file under test, and the lines that rest_of reads at most. The long files are made of
// lines that differ, so there the first lines tell the position.
struct FieldsFile {
  std::string name;
  std::size_t rest_lines = SIZE_MAX;
};

// Reads the rest of the file by lines: the position, seen from outside.
std::vector<std::string> rest_of(TextInput& in, const FieldsFile& file) {
  const std::size_t limit = file.rest_lines;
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

bool allowed_input_error(int n) { return n == 6 || n == 15 || n == 54 || n == 58; }

// A sequence of scalar reads chosen by the header byte, until the end of the file.
std::string scalar_walk(const std::string& name, unsigned char h0, std::size_t size) {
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
ScalarRecords<T> scalar_records(const FieldsFile& file, std::size_t k) {
  ScalarRecords<T> r;
  {
    TextInput in(1, file.name);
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
    if (r.error) r.rest_after_error = rest_of(in, file);
  }
  if (r.error) {  // else the loop ended at the end of the file
    TextInput in(1, file.name);
    for (std::size_t i = 0; i < r.values.size(); ++i) (void)read_one<T>(in);
    r.rest_at_stop = rest_of(in, file);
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

std::string compare_rest(const std::vector<std::string>& got, const std::vector<std::string>& want,
                         const char* what) {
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

// After the batched call that raised the error, the position is where the field-by-field
// loop left it: at the failing field. "error-position" also lets the start of the failing
// record through.
std::string compare_rest_after_error(const std::vector<std::string>& got,
                                     const std::vector<std::string>& after_error,
                                     const std::vector<std::string>& record_start,
                                     const char* what) {
  std::string f = compare_rest(got, after_error, what);
  if (!f.empty() && allowed("error-position") && got == record_start) return {};
  return f;
}

template <class T>
std::string check_records(const FieldsFile& file, std::size_t k, std::size_t m) {
  const ScalarRecords<T> want = scalar_records<T>(file, k);
  std::vector<T> buf(m * k);
  // Up to the stopping point: calls until one returns short (or raises).
  {
    TextInput in(1, file.name);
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
      if (auto f = compare_rest_after_error(rest_of(in, file), want.rest_after_error,
                                            want.rest_at_stop, "records after its error");
          !f.empty())
        return f;
    } else {
      if (auto f =
              compare_rest(rest_of(in, file), want.rest_at_stop, "records at the stopping point");
          !f.empty())
        return f;
    }
  }
  // To the end: a short call is followed by the error or by nothing.
  {
    TextInput in(1, file.name);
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
      if (auto f = compare_rest_after_error(rest_of(in, file), want.rest_after_error,
                                            want.rest_at_stop, "records after its error");
          !f.empty())
        return f;
    } else if (!in.eof()) {
      return "records stopped before the end of the file without an error";
    }
  }
  return {};
}

std::string check_lines(const FieldsFile& file, std::size_t m) {
  std::vector<std::string> want;
  std::optional<int> want_error;
  std::vector<std::string> want_rest;
  {
    TextInput in(1, file.name);
    while (!in.eof()) {
      try {
        want.push_back(in.line());
      } catch (const RunError& e) {
        want_error = e.number();
        break;
      }
    }
    if (want_error) want_rest = rest_of(in, file);
  }
  for (int pass = 0; pass < 2; ++pass) {
    // Pass 0 reads one line by line() after every short call; pass 1 only batches. Either
    // way the lines are those of line by line, to the same error or the end of the file.
    TextInput in(1, file.name);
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
      if (auto f = compare_rest(rest_of(in, file), want_rest, "lines after its error"); !f.empty())
        return f;
    } else if (!in.eof()) {
      return "lines stopped before the end of the file without an error";
    }
  }
  return {};
}

// Plain numeric records, k fields to a line, with values drawn from seed: what the batched
// reads take on their fast path. Short integers when small_values, else up to 20 digits.
void append_plain_records(std::string& out, std::size_t k, std::uint64_t& seed, bool small_values,
                          std::size_t bytes) {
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
std::string stretched(std::string_view body, unsigned char h2, std::size_t k) {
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

}  // namespace

// The input as a file, read field by field and line by line; the batched reads against the
// loops they stand for.
std::string check_fields(std::string_view in) {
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
  const FieldsFile file{fields_file().string(),
                        content.size() > (std::size_t{1} << 16) ? 64 : SIZE_MAX};
  const std::string& name = file.name;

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
          failure = check_records<double>(file, k, m);
          break;
        case 1:
          failure = check_records<std::int16_t>(file, k, m);
          break;
        case 2:
          failure = check_lines(file, m);
          break;
        default:
          failure = check_records<double>(file, k, m);
          if (failure.empty()) failure = check_lines(file, m);
          break;
      }
    }
  } catch (const RunError& e) {
    failure = "unexpected error " + std::to_string(e.number()) + " outside a read";
  }
  close_all_channels();
  return failure;
}

}  // namespace morlan::fuzz
