#include "runtime/number_scan.hpp"

#include <cfloat>
#include <charconv>
#include <cstdlib>

#include "runtime/plain_scan.hpp"

namespace morlan::numtext {
namespace {

static_assert(LDBL_MANT_DIG == 64, "the x87 extended format is required");

using u128 = unsigned __int128;

using plain::is_digit;
using plain::max_exact_pow10;
using plain::pow10;
using plain::pow10_long;

// The plain shape nearly every number has: blanks, a sign, at most 19 digits with at most one
// point, ended by the text's end or a byte that cannot continue the number. Anything else
// (blanks inside, an exponent, more digits) is left to the general scanner: false.
inline bool scan_plain(const char* t, std::size_t n, Scan& r) {
  const char* const e = t + n;
  const char* p = t;
  while (p < e && *p == ' ') ++p;
  plain::PlainNumber num;
  p = plain::take_plain_number(p, e, num);
  if (!plain::is_plain(num)) return false;
  const auto i = static_cast<std::size_t>(p - t);
  const std::uint64_t d = num.digits;
  if (i < n) {
    const char c = t[i];
    if (c == 'E' || c == 'e' || c == 'D' || c == 'd') return false;
    if (c == ' ') {
      // Blanks end the number unless more digits (or the point) follow them.
      std::size_t j = i;
      while (j < n && t[j] == ' ') ++j;
      if (j < n && (is_digit(t[j]) || (t[j] == '.' && !num.point))) return false;
    }
  }
  // Significant digits run from the first non-zero one, trailing zeros included: the
  // leading zeros add nothing to d, so they are its decimal digits.
  int sig = 0;
  if (d != 0) {
    const int b = 64 - __builtin_clzll(d);
    sig = (b * 1233) >> 12;  // floor(b log10 2), the digits of 2^(b-1) less one
    if (d >= pow10[sig]) ++sig;
  }
  r.ok = true;
  r.length = i;
  r.letter = ExponentLetter::none;
  r.significant_digits = sig;
  r.kind = sig < 8 ? Kind::single : Kind::dbl;
  // As in the general path: one operation on two exact operands.
  r.value = plain::plain_value(num);
  return true;
}

}  // namespace

Scan scan_number(std::string_view text) {
  Scan r;
  if (scan_plain(text.data(), text.size(), r)) return r;
  const std::size_t n = text.size();
  const char* t = text.data();
  std::size_t i = 0;
  while (i < n && t[i] == ' ') ++i;
  bool neg = false;
  if (i < n && (t[i] == '+' || t[i] == '-')) {
    neg = t[i] == '-';
    ++i;
    while (i < n && t[i] == ' ') ++i;
  }
  u128 digits = 0;
  int kept = 0;
  int sig = 0;
  long long shift = 0;  // decimal exponent applied to the kept digits
  bool seen = false, point = false;
  std::size_t end = i;
  for (;;) {
    std::size_t j = i;
    if (seen) {
      while (j < n && t[j] == ' ') ++j;
    }
    if (j >= n) break;
    const char c = t[j];
    if (c >= '0' && c <= '9') {
      seen = true;
      i = end = j + 1;
      const unsigned d = static_cast<unsigned>(c - '0');
      if (sig == 0 && d == 0) {
        if (point) --shift;
        continue;
      }
      ++sig;
      if (kept < 28) {
        digits = digits * 10 + d;
        ++kept;
        if (point) --shift;
      } else if (!point) {
        ++shift;
      }
    } else if (c == '.' && !point) {
      seen = point = true;
      i = end = j + 1;
    } else {
      break;
    }
  }
  if (!seen) return r;
  std::size_t len = end;
  ExponentLetter letter = ExponentLetter::none;
  long long exp10 = 0;
  if (end < n && (t[end] == 'E' || t[end] == 'e' || t[end] == 'D' || t[end] == 'd')) {
    letter = (t[end] == 'E' || t[end] == 'e') ? ExponentLetter::e : ExponentLetter::d;
    std::size_t j = end + 1;
    len = j;
    while (j < n && t[j] == ' ') ++j;
    bool eneg = false;
    if (j < n && (t[j] == '+' || t[j] == '-')) {
      eneg = t[j] == '-';
      len = ++j;
    }
    for (;;) {
      std::size_t k = j;
      while (k < n && t[k] == ' ') ++k;
      if (k >= n || t[k] < '0' || t[k] > '9') break;
      if (exp10 < 100000) exp10 = exp10 * 10 + (t[k] - '0');
      len = j = k + 1;
    }
    if (eneg) exp10 = -exp10;
  }
  r.length = len;
  r.letter = letter;
  r.significant_digits = sig;
  r.kind = letter == ExponentLetter::e   ? Kind::single
           : letter == ExponentLetter::d ? Kind::dbl
           : sig < 8                     ? Kind::single
                                         : Kind::dbl;
  if (digits == 0) {
    r.ok = true;
    r.value = neg ? -0.0L : 0.0L;
    return r;
  }
  long long p = shift + exp10;
  const long long lead = p + kept - 1;  // the exponent of the first digit
  if (lead >= 512 || lead <= -512) return r;
  r.ok = true;
  if ((digits >> 64) != 0) {
    while (digits % 10 == 0) {
      digits /= 10;
      ++p;
    }
  }
  while (p > max_exact_pow10 && digits < UINT64_MAX / 10) {
    digits *= 10;
    --p;
  }
  long double v;
  if ((digits >> 64) == 0 && p >= -max_exact_pow10 && p <= max_exact_pow10) {
    // One operation on two exact operands is correctly rounded.
    const long double d = static_cast<long double>(static_cast<std::uint64_t>(digits));
    v = p >= 0 ? d * pow10_long[p] : d / pow10_long[-p];
  } else {
    char buf[64];
    char* w = buf + 40;
    char* s = w;
    do {
      *--s = static_cast<char>('0' + static_cast<unsigned>(digits % 10));
      digits /= 10;
    } while (digits != 0);
    *w++ = 'e';
    *w++ = p < 0 ? '-' : '+';
    w = std::to_chars(w, buf + sizeof buf - 1, static_cast<unsigned long long>(p < 0 ? -p : p)).ptr;
    *w = '\0';
    v = std::strtold(s, nullptr);
  }
  r.value = neg ? -v : v;
  return r;
}

RadixScan scan_radix(std::string_view text) {
  RadixScan r;
  const std::size_t n = text.size();
  if (n < 2 || text[0] != '&') return r;
  const char letter = text[1];
  const bool alpha = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
  if (!alpha) return r;
  const bool hex = letter == 'H' || letter == 'h';
  r.ok = true;
  std::size_t i = 2;
  for (; i < n; ++i) {
    const char c = text[i];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
      if (!hex && d > 7) break;
    } else if (hex && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else if (hex && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else {
      break;
    }
    if (!r.overflow) {
      r.value = r.value * (hex ? 16 : 8) + d;
      if (r.value > 0xFFFFFFFFull) r.overflow = true;
    }
  }
  r.length = i;
  return r;
}

}  // namespace morlan::numtext
