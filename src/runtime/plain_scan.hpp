// The plain shapes of numbers and records, read straight from bytes: no buffer, no threads.
//
// A plain number is what the program itself writes: blanks, a sign, at most 19 digits with at
// most one point. Field input, the text functions and the line readers of the work files all
// read it here, so its value is formed in one place: the digits as one integer and one exact
// power of ten, one rounding. Anything else (an exponent, blanks inside, more digits) is left
// to the general scanner of numtext.
//
// Each fast scanner here is the twin of a reference scanner beside it and must give what the
// reference gives: the reference reads byte by byte (eight at a time where it can), the fast
// twin classifies sixteen or more bytes at once.
#pragma once

#include <emmintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace morlan::plain {

// 10^0 .. 10^19: 10^19 is the last below 2^64.
inline constexpr std::uint64_t pow10[20] = {1ull,
                                            10ull,
                                            100ull,
                                            1000ull,
                                            10000ull,
                                            100000ull,
                                            1000000ull,
                                            10000000ull,
                                            100000000ull,
                                            1000000000ull,
                                            10000000000ull,
                                            100000000000ull,
                                            1000000000000ull,
                                            10000000000000ull,
                                            100000000000000ull,
                                            1000000000000000ull,
                                            10000000000000000ull,
                                            100000000000000000ull,
                                            1000000000000000000ull,
                                            10000000000000000000ull};

// Powers of ten as long doubles, exact up to 10^27 (5^27 < 2^64).
inline constexpr int max_exact_pow10 = 27;
struct LongPowers {
  long double v[max_exact_pow10 + 1];
  constexpr LongPowers() : v() {
    long double r = 1;
    for (int i = 0; i <= max_exact_pow10; ++i, r *= 10) v[i] = r;
  }
  constexpr long double operator[](int i) const { return v[i]; }
};
inline constexpr LongPowers pow10_long;

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

inline std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// How many of the eight bytes of v (first byte lowest) are decimal digits, from the first.
inline unsigned digit_run(std::uint64_t v) {
  const std::uint64_t t = v ^ 0x3030303030303030ull;  // a digit becomes 0..9
  const std::uint64_t bad =
      (((t & 0x7F7F7F7F7F7F7F7Full) + 0x7676767676767676ull) | t) & 0x8080808080808080ull;
  return bad == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(bad)) >> 3;
}

// The value of the first n (1..8) digits of v.
inline std::uint64_t digits_value(std::uint64_t v, unsigned n) {
  v <<= 64 - 8 * n;  // the digits move to the top; zero bytes before them read as zeros
  v = ((v & 0x0F0F0F0F0F0F0F0Full) * 2561) >> 8;
  v = ((v & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
  return ((v & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
}

// A number of the plain shape: its digits as one integer, how many were written and how many
// of them follow the point.
struct PlainNumber {
  std::uint64_t digits = 0;
  unsigned count = 0;     // digits written; the value holds only while at most 19
  unsigned fraction = 0;  // digits after the point
  bool neg = false;
  bool point = false;  // "5." has a point and no fraction
};

inline bool is_plain(const PlainNumber& num) { return num.count != 0 && num.count <= 19; }

// A run of digits from p on, not beyond e: appended to digits, counted in count.
[[gnu::always_inline]] inline const char* take_digits(const char* p, const char* e,
                                                      std::uint64_t& digits, unsigned& count) {
  while (e - p >= 8) {
    const std::uint64_t v = load8(p);
    const unsigned n = digit_run(v);
    if (n == 0) return p;
    digits = digits * pow10[n] + digits_value(v, n);
    count += n;
    p += n;
    if (n < 8) return p;
  }
  for (; p < e && is_digit(*p); ++p, ++count)
    digits = digits * 10 + static_cast<unsigned>(*p - '0');
  return p;
}

// Digits with at most one point from p on, not beyond e.
[[gnu::always_inline]] inline const char* take_mantissa(const char* p, const char* e,
                                                        PlainNumber& num) {
  p = take_digits(p, e, num.digits, num.count);
  if (p < e && *p == '.') {
    num.point = true;
    const unsigned before = num.count;
    p = take_digits(p + 1, e, num.digits, num.count);
    num.fraction = num.count - before;
  }
  return p;
}

// The plain number from p on, not beyond e: a sign, then the mantissa (blanks before it are
// the caller's). Returns the byte after it; is_plain(num) tells whether there was one.
[[gnu::always_inline]] inline const char* take_plain_number(const char* p, const char* e,
                                                            PlainNumber& num) {
  num = PlainNumber{};
  if (p < e && (*p == '-' || *p == '+')) num.neg = *p++ == '-';
  return take_mantissa(p, e, num);
}

// Bit i set for each byte i of v that equals c.
inline unsigned bytes_equal(__m128i v, char c) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
}

// Bit i set for each byte i of v that is a decimal digit.
inline unsigned digit_bytes(__m128i v) {
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i t = _mm_sub_epi8(v, _mm_set1_epi8('0'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(t, nine), nine)));
}

// The value of n (0..15) digits from p on.
[[gnu::always_inline]] inline std::uint64_t digits_at(const char* p, unsigned n) {
  if (n == 0) return 0;
  if (n <= 8) return digits_value(load8(p), n);
  return digits_value(load8(p), n - 8) * 100000000u + digits_value(load8(p + n - 8), 8);
}

// The digits of a mantissa of whole digits, a point when there is one and fraction digits
// from p on (whole and fraction at most 15 each), its point (if any) at p + whole.
[[gnu::always_inline]] inline std::uint64_t mantissa_value(const char* p, unsigned whole,
                                                           unsigned fraction, bool has_point) {
  if (whole + fraction < 8) {
    // One load holds the digits and the point; the bytes after the point move down over it.
    std::uint64_t v = load8(p);
    if (has_point) {
      const std::uint64_t low = (std::uint64_t{1} << (8 * whole)) - 1;
      v = (v & low) | ((v >> 8) & ~low);
    }
    return digits_value(v, whole + fraction);
  }
  return digits_at(p, whole) * pow10[fraction] + digits_at(p + whole + 1, fraction);
}

// The whole text as blanks, an optional minus and one to nine digits, the shape of the
// program's small integers: the minus in neg, the digits' value in digits. False for any
// other text.
inline bool blank_signed_digits(std::string_view t, bool& neg, std::int32_t& digits) {
  std::size_t i = 0;
  while (i < t.size() && t[i] == ' ') ++i;
  neg = i < t.size() && t[i] == '-';
  if (neg) ++i;
  if (i == t.size() || t.size() - i > 9) return false;
  std::int32_t n = 0;
  for (; i < t.size(); ++i) {
    if (!is_digit(t[i])) return false;
    n = n * 10 + (t[i] - '0');
  }
  digits = n;
  return true;
}

// The whole text as one plain number of the shape the program writes: blanks, an optional
// minus, the mantissa, nothing after it. False for any other text.
inline bool plain_text(std::string_view t, PlainNumber& num) {
  const char* p = t.data();
  const char* const e = p + t.size();
  while (p < e && *p == ' ') ++p;
  if (p < e && *p == '+') return false;
  return take_plain_number(p, e, num) == e && is_plain(num);
}

// The fast twin of take_mantissa for a mantissa shorter than 16 bytes, its bytes classified at
// once: bytes up to p + 15 must be readable, data lies only before e. Null when the mantissa
// is longer or holds a second point (take_mantissa then reads it).
[[gnu::always_inline]] inline const char* fast_mantissa(const char* p, const char* e,
                                                        PlainNumber& num) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const unsigned avail = e - p >= 16 ? 0xFFFFu : (1u << (e - p)) - 1;
  const unsigned dot = bytes_equal(v, '.') & avail;
  const unsigned run = static_cast<unsigned>(__builtin_ctz(~((digit_bytes(v) & avail) | dot)));
  if (run >= 16) return nullptr;
  const unsigned d = dot & ((1u << run) - 1);
  if ((d & (d - 1)) != 0) return nullptr;
  const unsigned point = d != 0 ? static_cast<unsigned>(__builtin_ctz(d)) : run;
  num.count = run - (d != 0 ? 1 : 0);
  num.fraction = d != 0 ? run - point - 1 : 0;
  num.point = d != 0;
  if (!is_plain(num)) return p + run;  // the caller sees no number
  num.digits = mantissa_value(p, point, num.fraction, d != 0);
  return p + run;
}

// The value: the digits and one exact power of ten, one rounding.
inline long double plain_value(const PlainNumber& num) {
  const long double v = static_cast<long double>(num.digits);
  const long double x = num.fraction == 0 ? v : v / pow10_long[static_cast<int>(num.fraction)];
  return num.neg ? -x : x;
}

// Nearest integer, halves to even; exact for the magnitudes that fit 32 bits.
inline long double round_half_even(long double v) {
  long double r = std::floor(v);
  const long double d = v - r;
  if (d > 0.5L || (d == 0.5L && std::fmod(r, 2.0L) != 0)) r += 1;
  return r;
}

// Nearest integer, halves to even, within [-lo, hi]; false when it does not fit.
template <class I>
bool integer_value(const PlainNumber& num, std::uint64_t lo, std::uint64_t hi, I& out) {
  std::uint64_t q = num.digits;
  if (num.fraction != 0) {
    const std::uint64_t p = pow10[num.fraction];
    if (q % p != 0) {
      const long double r = round_half_even(plain_value(num));
      if (r < -static_cast<long double>(lo) || r > static_cast<long double>(hi)) return false;
      out = static_cast<I>(r);
      return true;
    }
    q /= p;
  }
  if (q > (num.neg ? lo : hi)) return false;
  const auto v = static_cast<std::int64_t>(q);
  out = static_cast<I>(num.neg ? -v : v);
  return true;
}

// ---- Records ----
//
// A plain record is one line of k plain numbers: per field blanks, an optional "-", the
// mantissa, blanks; "," between the fields, CR LF after the last. The stretches these read
// end with a LF, which stops every scan before their end; a few bytes after it (16 for the
// line scanners, 64 for the records) must be readable.

// Plain records of k fields from pos on, at most room of them, not beyond e (which follows
// a LF), into out (k values a record). The first unused fields of each record are checked
// but not converted (doubles only). pos is left after the last record taken; returns how
// many were taken.
std::size_t plain_records(const char*& pos, const char* e, double* out, std::size_t k,
                          std::size_t room, std::size_t unused);
std::size_t plain_records(const char*& pos, const char* e, std::int16_t* out, std::size_t k,
                          std::size_t room);

// ---- Lines ----

// LF bytes in [p, e).
std::size_t count_line_feeds(const char* p, const char* e);
// The position after the n-th LF from p on, before e; found says how many were found (fewer
// than n only when [p, e) holds fewer, and then e is returned).
const char* after_line_feeds(const char* p, const char* e, std::size_t n, std::size_t& found);
// The first CR or NUL in [p, e), e when there is none.
const char* find_cr_or_nul(const char* p, const char* e);
// The position after the next LF at or after p; e must follow a LF.
inline const char* after_line_feed(const char* p, const char* e) {
  return static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p))) + 1;
}
// The lines from p on that end with CR LF before e, hold no NUL and are at most longest
// bytes, as views; stops at the first other line. Returns where it stopped.
const char* crlf_lines(const char* p, const char* e, std::size_t longest,
                       std::vector<std::string_view>& out);

}  // namespace morlan::plain
