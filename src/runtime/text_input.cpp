// The input text channel: opening, the read buffer, and the field and line input rules over
// it: what one line input or one field input of each type reads, where it leaves the
// position, and which error it raises. Batched input (batched_input.cpp) must give exactly
// what these give.
#include "runtime/text_input.hpp"

#include <emmintrin.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "runtime/channels.hpp"
#include "runtime/frame.hpp"
#include "runtime/number_scan.hpp"
#include "runtime/parallel.hpp"
#include "runtime/plain_scan.hpp"
#include "runtime/value_rules.hpp"

namespace morlan {

// Stop bytes of the field scanner: plain text, numeric, quoted, as a table and as a list.
struct detail::StopSet {
  bool table[256] = {};
  unsigned char bytes[6] = {};
  unsigned count = 0;
  constexpr StopSet(std::initializer_list<unsigned char> list) {
    for (unsigned char c : list) table[c] = true, bytes[count++] = c;
  }
};
namespace {
struct StopTables {
  detail::StopSet text{',', ':', '\r', '\0', '\x1a'};
  detail::StopSet number{',', ':', '\r', '\0', '\x1a', ' '};
  detail::StopSet quoted{'"', '\0', '\x1a'};
};
constexpr StopTables stops;
constexpr int kTooLong = -2;

using plain::integer_value;
using plain::plain_value;
using plain::PlainNumber;
using plain::round_half_even;

constexpr std::size_t kInputBuffer = std::size_t{1} << 20;

// The large read buffer of the last channel that widened it, spared for the next one, which
// would otherwise cost its pages anew: the work files are read one after another.
std::mutex spare_mutex;
std::vector<char> spare_buffer;

std::vector<char> take_spare_buffer(std::size_t size) {
  const std::lock_guard<std::mutex> lock(spare_mutex);
  if (spare_buffer.capacity() < size) return {};
  return std::exchange(spare_buffer, {});
}

// Keeps b when it is larger than both the buffer kept and the usual one.
void spare_buffer_for_later(std::vector<char>&& b) noexcept {
  const std::lock_guard<std::mutex> lock(spare_mutex);
  if (b.capacity() > std::max(spare_buffer.capacity(), kInputBuffer + TextInput::kPad))
    spare_buffer = std::move(b);
}

}  // namespace

// ---- Opening and the buffer ----

TextInput::TextInput(int number, std::string_view name) : Channel(number, name, Mode::input_text) {
  std::string path;
  const int fd = open_to_read(name, path, size_);
  try {
    capacity_ = static_cast<std::size_t>(std::min<std::uint64_t>(size_, kInputBuffer));
    buffer_.resize(capacity_ + kPad);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    raise_file_error(7, name);
  }
  attach(fd, std::move(path));
}

TextInput::~TextInput() {
  close_quietly();
  spare_buffer_for_later(std::move(buffer_));
}

bool TextInput::fill() {
  const std::uint64_t next = buffer_pos_ + end_;
  if (next >= size_) return false;
  buffer_pos_ = next;
  cursor_ = 0;
  end_ = 0;
  lines_end_known_ = false;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, size_ - next));
  end_ = read_at(buffer_.data(), next, want);
  return end_ > 0;
}

std::size_t TextInput::read_at(char* dst, std::uint64_t pos, std::size_t want) {
  // Long reads are split over the workers: copying from the page cache is most of their cost.
  constexpr std::size_t kReadPiece = std::size_t{1} << 20;
  const std::size_t parts =
      std::min<std::size_t>(4 * worker_count(), std::max<std::size_t>(1, want / kReadPiece));
  std::vector<std::size_t> got(parts, 0);
  std::vector<int> err(parts, 0);
  auto part = [&](std::size_t i) {
    const std::size_t from = want * i / parts, to = want * (i + 1) / parts;
    std::size_t done = 0;
    while (from + done < to) {
      const ssize_t n =
          ::pread(fd_, dst + from + done, to - from - done, static_cast<off_t>(pos + from + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        err[i] = errno;
        break;
      }
      if (n == 0) break;  // the file became shorter since it was opened
      done += static_cast<std::size_t>(n);
    }
    got[i] = done;
  };
  if (parts == 1) {
    part(0);
  } else {
    parallel_tasks(parts, part);
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < parts; ++i) {
    if (err[i] != 0) raise_file_error(error_for_errno(err[i]), name_);
    total += got[i];
    if (got[i] < want * (i + 1) / parts - want * i / parts) {
      size_ = pos + total;
      break;
    }
  }
  return total;
}

void TextInput::refill() {
  const std::size_t tail = end_ - cursor_;
  if (cursor_ > 0) std::memmove(buffer_.data(), buffer_.data() + cursor_, tail);
  buffer_pos_ += cursor_;
  cursor_ = 0;
  end_ = tail;
  lines_end_known_ = false;
  const std::uint64_t next = buffer_pos_ + end_;
  if (next >= size_ || end_ >= capacity_) return;
  end_ +=
      read_at(buffer_.data() + end_, next,
              static_cast<std::size_t>(std::min<std::uint64_t>(capacity_ - end_, size_ - next)));
}

std::size_t TextInput::lines_end() {
  if (!lines_end_known_) {
    const void* f = ::memrchr(buffer_.data(), '\n', end_);
    lines_end_ = f != nullptr
                     ? static_cast<std::size_t>(static_cast<const char*>(f) - buffer_.data()) + 1
                     : 0;
    lines_end_known_ = true;
  }
  return lines_end_;
}

void TextInput::widen_buffer(std::size_t capacity) {
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size_, capacity));
  if (capacity_ >= want) return;
  try {
    std::vector<char> spare = take_spare_buffer(want + kPad);
    if (spare.capacity() > 0) {
      spare.resize(want + kPad);
      std::memcpy(spare.data(), buffer_.data(), end_);
      buffer_.swap(spare);
    } else {
      buffer_.resize(want + kPad);
    }
    capacity_ = want;
  } catch (const std::bad_alloc&) {
    // The smaller buffer serves as well, only with more reads.
  }
}

// ---- The rules ----

int TextInput::peek() {
  if (cursor_ == end_ && !fill()) return -1;
  return static_cast<unsigned char>(buffer_[cursor_]);
}

void TextInput::rewind_to(std::uint64_t pos) {
  if (pos >= buffer_pos_ && pos <= buffer_pos_ + end_) {
    cursor_ = static_cast<std::size_t>(pos - buffer_pos_);
  } else {
    buffer_pos_ = pos;
    end_ = 0;
    cursor_ = 0;
    lines_end_known_ = false;
  }
}

void TextInput::fail(int number, std::uint64_t start) {
  rewind_to(start);
  raise_file_error(number, name_);
}

std::uint64_t TextInput::begin_input() {
  require_open();
  const std::uint64_t start = position();
  if (start >= size_) raise_file_error(54, name_);
  return start;
}

bool TextInput::eof() {
  require_open();
  const std::uint64_t pos = position();
  if (pos >= size_) return true;
  if (size_ - pos != 1) return false;
  const int c = peek();
  return c < 0 || c == kEndByte;
}

void TextInput::line(std::string& out) {
  const std::uint64_t start = begin_input();
  out.clear();
  // The next CR, NUL and 1A of the buffer, each looked for once per buffer and byte.
  const char* next_cr = nullptr;
  const char* next_nul = nullptr;
  const char* next_sub = nullptr;
  auto find = [](const char*& cached, const char* p, const char* e, char c) {
    if (cached == nullptr || cached < p) {
      const void* f = std::memchr(p, c, static_cast<std::size_t>(e - p));
      cached = f != nullptr ? static_cast<const char*>(f) : e;
    }
    return cached;
  };
  for (;;) {
    if (cursor_ == end_) {
      if (!fill()) return;
      next_cr = next_nul = next_sub = nullptr;
    }
    const char* b = buffer_.data();
    const char* p = b + cursor_;
    const char* e = b + end_;
    const char* stop = find(next_cr, p, e, '\r');
    stop = std::min(stop, find(next_nul, p, stop, '\0'));
    stop = std::min(stop, find(next_sub, p, stop, '\x1a'));
    const auto i = static_cast<std::size_t>(stop - b);
    out.append(b + cursor_, i - cursor_);
    cursor_ = i;
    if (out.size() > kMaxItem) fail(15, start);
    if (i == end_) continue;
    const auto c = static_cast<unsigned char>(b[i]);
    if (c == kEndByte && !at_last_byte()) {
      out.push_back(static_cast<char>(c));
      ++cursor_;
      if (out.size() > kMaxItem) fail(15, start);
      continue;
    }
    ++cursor_;
    if (c == '\r') {
      if (peek() == '\n') ++cursor_;
      return;
    }
    if (c == kEndByte) return;
    // NUL: dropped
  }
}

std::string TextInput::line() {
  std::string out;
  line(out);
  return out;
}

void TextInput::start_field() {
  view_begin_ = cursor_;
  view_len_ = 0;
  copying_ = false;
  scratch_.clear();
}

void TextInput::keep(std::size_t from, std::size_t n) {
  if (!copying_) {
    if (view_len_ == 0) view_begin_ = from;
    if (view_begin_ + view_len_ == from) {
      view_len_ += n;
      return;
    }
    // Bytes were dropped in between: the field is no longer one piece of the buffer.
    scratch_.assign(buffer_.data() + view_begin_, view_len_);
    copying_ = true;
  }
  scratch_.append(buffer_.data() + from, n);
}

bool TextInput::next_buffer() {
  if (!copying_ && view_len_ > 0) {
    scratch_.assign(buffer_.data() + view_begin_, view_len_);
    copying_ = true;
  }
  return fill();
}

int TextInput::next() {
  if (cursor_ == end_ && !next_buffer()) return -1;
  return static_cast<unsigned char>(buffer_[cursor_]);
}

// Takes the bytes up to the next stop byte into the field. Returns the stop byte, which
// stays at the position, -1 at the end of the file, kTooLong past the longest field.
int TextInput::run(const detail::StopSet& stop) {
  for (;;) {
    if (cursor_ == end_ && !next_buffer()) return -1;
    const char* b = buffer_.data();
    std::size_t i = cursor_;
    // Sixteen bytes at a time up to the block that holds a stop byte (long rows of values).
    for (; i + 16 <= end_; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      __m128i hit = _mm_setzero_si128();
      for (unsigned k = 0; k < stop.count; ++k)
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(stop.bytes[k]))));
      if (const int m = _mm_movemask_epi8(hit)) {
        i += static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(m)));
        break;
      }
    }
    while (i < end_ && !stop.table[static_cast<unsigned char>(b[i])]) ++i;
    if (i > cursor_) {
      keep(cursor_, i - cursor_);
      cursor_ = i;
      if (field_length() > kMaxItem) return kTooLong;
    }
    if (i < end_) return static_cast<unsigned char>(b[i]);
  }
}

void TextInput::take_line_feed() {
  if (next() == '\n') ++cursor_;
}

// After a closed number or quoted part: blanks (with any_byte, every byte) up to the field's
// separator are passed over; the separator is taken. A byte that is not passed over and is
// no separator stays: it starts the next field.
void TextInput::skip_to_separator(bool any_byte) {
  for (;;) {
    const int c = next();
    if (c < 0) return;
    if (c == ',' || c == ':') {
      ++cursor_;
      return;
    }
    if (c == '\r') {
      ++cursor_;
      take_line_feed();
      return;
    }
    if (c == kEndByte && at_last_byte()) {
      ++cursor_;
      return;
    }
    if (c == ' ' || c == 0 || any_byte) {
      ++cursor_;
      continue;
    }
    return;
  }
}

std::string_view TextInput::take_field(bool numeric, std::uint64_t start) {
  start_field();
  int c;
  while ((c = next()) == ' ' || c == 0) ++cursor_;
  if (c < 0) {
    if (numeric) fail(58, start);
    return {};
  }
  if (c == kEndByte && at_last_byte()) fail(54, start);
  if (c == ',' || c == ':' || c == '\r') {
    ++cursor_;
    if (c == '\r') take_line_feed();
    if (numeric) fail(58, start);
    return {};
  }
  if (c == '"') {
    if (numeric) fail(58, start);
    ++cursor_;
    for (;;) {
      c = run(stops.quoted);
      if (c == kTooLong) fail(15, start);
      if (c < 0) break;
      if (c == '"') {
        ++cursor_;
        skip_to_separator(true);
        break;
      }
      if (c == kEndByte) {
        if (at_last_byte()) {
          ++cursor_;
          break;
        }
        keep(cursor_, 1);
        if (field_length() > kMaxItem) fail(15, start);
      }
      ++cursor_;  // NULs are dropped
    }
  } else {
    const detail::StopSet& stop = numeric ? stops.number : stops.text;
    for (;;) {
      c = run(stop);
      if (c == kTooLong) fail(15, start);
      if (c < 0) break;
      if (c == ' ') {  // only numeric fields stop at a blank: it closes the number
        skip_to_separator(false);
        break;
      }
      if (c == kEndByte && !at_last_byte()) {
        keep(cursor_, 1);
        ++cursor_;
        if (field_length() > kMaxItem) fail(15, start);
        continue;
      }
      ++cursor_;
      if (c == '\r') take_line_feed();
      if (c != 0) break;  // comma, colon, line end or the closing 1A
    }
    if (!numeric) {
      if (copying_) {
        while (!scratch_.empty() && scratch_.back() == ' ') scratch_.pop_back();
      } else {
        while (view_len_ > 0 && buffer_[view_begin_ + view_len_ - 1] == ' ') --view_len_;
      }
    }
  }
  if (copying_) return scratch_;
  return std::string_view(buffer_.data() + view_begin_, view_len_);
}

long double TextInput::numeric_value(std::string_view field, int bits, std::uint64_t start) {
  if (!field.empty() && field[0] == '&') {
    const numtext::RadixScan r = numtext::scan_radix(field);
    if (!r.ok) fail(58, start);
    try {
      return radix_to_int(r, bits);
    } catch (const RunError& e) {
      fail(e.number(), start);
    }
  }
  const numtext::Scan s = numtext::scan_number(field);
  if (!s.ok) fail(58, start);
  return s.value;
}

bool TextInput::quick_number(PlainNumber& num, std::size_t& next) const {
  const char* const b = buffer_.data();
  const char* const e = b + end_;
  const char* p = b + cursor_;
  while (p < e && *p == ' ') ++p;
  if (p == e) return false;
  if (*p == '-' || *p == '+') num.neg = *p++ == '-';
  if (p == e) return false;
  const char* q = plain::fast_mantissa(p, e, num);
  if (q == nullptr) {
    num = PlainNumber{0, 0, 0, num.neg};
    q = plain::take_mantissa(p, e, num);
  }
  p = q;
  if (!is_plain(num) || p >= e) return false;
  // What follows must close the field as the general path would, inside the buffer.
  auto line_end = [&](const char* cr) -> const char* {
    if (cr + 1 < e) return cr + 1 + (cr[1] == '\n');
    return buffer_pos_ + end_ >= size_ ? cr + 1 : nullptr;
  };
  char c = *p;
  if (c == ' ') {
    while (p < e && *p == ' ') ++p;
    if (p == e) return false;
    c = *p;
    if (c == '\0' || c == static_cast<char>(kEndByte)) return false;
    if (c != ',' && c != ':' && c != '\r') {  // it stays: it starts the next field
      next = static_cast<std::size_t>(p - b);
      return true;
    }
  }
  if (c == ',' || c == ':') {
    ++p;
  } else if (c == '\r') {
    p = line_end(p);
    if (p == nullptr) return false;
  } else {
    return false;  // an exponent, a second point, NUL, 1A, other text: the general path
  }
  next = static_cast<std::size_t>(p - b);
  return true;
}

template <class F>
F TextInput::real_field() {
  const std::uint64_t start = begin_input();
  PlainNumber num;
  std::size_t next;
  if (quick_number(num, next)) {
    cursor_ = next;
    return static_cast<F>(plain_value(num));
  }
  const long double v = numeric_value(take_field(true, start), 32, start);
  const auto r = static_cast<F>(v);
  if (std::isinf(r)) fail(58, start);
  return r;
}

double TextInput::field_double() { return real_field<double>(); }

float TextInput::field_single() { return real_field<float>(); }

template <class I>
I TextInput::integer_field() {
  using Limits = std::numeric_limits<I>;
  constexpr long double least = Limits::min(), most = Limits::max();
  const std::uint64_t start = begin_input();
  PlainNumber num;
  std::size_t next;
  I v;
  if (quick_number(num, next) &&
      integer_value(num, static_cast<std::uint64_t>(-least), static_cast<std::uint64_t>(most), v)) {
    cursor_ = next;
    return v;
  }
  const long double r =
      round_half_even(numeric_value(take_field(true, start), Limits::digits + 1, start));
  if (r < least || r > most) fail(58, start);
  return static_cast<I>(r);
}

std::int16_t TextInput::field_int16() { return integer_field<std::int16_t>(); }

std::int32_t TextInput::field_int32() { return integer_field<std::int32_t>(); }

std::string TextInput::field_text() {
  const std::uint64_t start = begin_input();
  return std::string(take_field(false, start));
}

}  // namespace morlan
