#include "runtime/plain_scan.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <type_traits>

namespace morlan::plain {
namespace {

bool convert(const PlainNumber& num, double& out) {
  out = static_cast<double>(plain_value(num));
  return true;
}

bool convert(const PlainNumber& num, std::int16_t& out) {
  return integer_value(num, 32768, 32767, out);
}

// One field of a plain record from p on: blanks, an optional "-", the mantissa, blanks, and
// then "," or, for the record's last field, CR LF. Null when the bytes have another shape.
const char* plain_field(const char* p, const char* e, bool last, PlainNumber& num) {
  while (*p == ' ') ++p;
  if (*p == '+') return nullptr;  // not written by the program: field input decides
  p = take_plain_number(p, e, num);
  if (!is_plain(num)) return nullptr;
  while (*p == ' ') ++p;
  if (last) return p[0] == '\r' && p[1] == '\n' ? p + 2 : nullptr;
  return *p == ',' ? p + 1 : nullptr;
}

// The number of a plain field from the classes of its bytes (bit i for byte p + i; field
// marks the field's bytes, every one of them a digit, blank, point or minus): blanks around
// one solid run, a minus only at its start, at most one point, 1 to 19 digits. False for
// any other shape.
template <class Mask>
[[gnu::always_inline]] inline bool number_of_classes(const char* p, Mask field, Mask digit,
                                                     Mask blank, Mask dot, Mask minus,
                                                     PlainNumber& num) {
  constexpr int bits = 8 * sizeof(Mask);
  const Mask solid = field & ~blank;
  if (solid == 0) return false;
  const auto lead = static_cast<unsigned>(std::countr_zero(solid));
  const Mask run = solid >> lead;
  if ((run & (run + 1)) != 0) return false;  // a blank inside the number
  const Mask m = minus & field;
  if (m != 0 && m != (Mask{1} << lead)) return false;
  const Mask d = dot & field;
  if ((d & (d - 1)) != 0) return false;
  if ((solid & ~(digit | d | m)) != 0) return false;
  const unsigned first = lead + (m != 0 ? 1 : 0);
  const unsigned stop = lead + bits - static_cast<unsigned>(std::countl_zero(run));
  const unsigned point = d != 0 ? static_cast<unsigned>(std::countr_zero(d)) : stop;
  const unsigned whole = point - first;
  const unsigned fraction = d != 0 ? stop - point - 1 : 0;
  if (whole + fraction == 0 || whole + fraction > 19) return false;
  if (whole > 15 || fraction > 15) return false;  // beyond what mantissa_value reads at once
  num.digits = mantissa_value(p + first, whole, fraction, d != 0);
  num.count = whole + fraction;
  num.fraction = fraction;
  num.neg = m != 0;
  num.point = d != 0;
  return true;
}

// The fast twin of plain_field, for a field shorter than 16 bytes: its bytes are classified
// at once, so that where the next field starts is known after a few steps, and the fields of
// a record are worked on side by side.
[[gnu::always_inline]] inline const char* fast_plain_field(const char* p, const char* e, bool last,
                                                           PlainNumber& num) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const unsigned digit = digit_bytes(v);
  const unsigned blank = bytes_equal(v, ' ');
  const unsigned dot = bytes_equal(v, '.');
  const unsigned minus = bytes_equal(v, '-');
  const unsigned other = ~(digit | blank | dot | minus) & 0xFFFFu;
  if (other == 0) return plain_field(p, e, last, num);
  const auto s = static_cast<unsigned>(__builtin_ctz(other));  // the byte after the field
  if (!number_of_classes(p, (1u << s) - 1, digit, blank, dot, minus, num)) return nullptr;
  const char* q = p + s;
  if (last) return q[0] == '\r' && q[1] == '\n' ? q + 2 : nullptr;
  return *q == ',' ? q + 1 : nullptr;
}

// A record of K fields within 64 bytes, its bytes classified at once, so that the fields are
// read side by side. Returns the byte after the LF, or null for any other shape (the fields
// are then read one by one). Blocks are loaded up to the first LF, which lies before the
// stretch's end.
template <std::size_t K, class T>
[[gnu::always_inline]] inline const char* fast_plain_record(const char* p, T* out,
                                                            std::size_t unused) {
  std::uint64_t digit = 0, blank = 0, dot = 0, minus = 0, comma = 0, lf = 0;
  for (unsigned b = 0; b < 4 && lf == 0; ++b) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * b));
    const unsigned at = 16 * b;
    digit |= std::uint64_t{digit_bytes(v)} << at;
    blank |= std::uint64_t{bytes_equal(v, ' ')} << at;
    dot |= std::uint64_t{bytes_equal(v, '.')} << at;
    minus |= std::uint64_t{bytes_equal(v, '-')} << at;
    comma |= std::uint64_t{bytes_equal(v, ',')} << at;
    lf |= std::uint64_t{bytes_equal(v, '\n')} << at;
  }
  if (lf == 0) return nullptr;
  const auto e = static_cast<unsigned>(std::countr_zero(lf));
  if (e < 2 || p[e - 1] != '\r') return nullptr;
  const std::uint64_t body = (std::uint64_t{1} << (e - 1)) - 1;  // the bytes before the CR
  comma &= body;
  if (((digit | blank | dot | minus | comma) & body) != body) return nullptr;
  unsigned start = 0;
  PlainNumber num;
  for (std::size_t f = 0; f < K; ++f) {
    // K - 1 commas, then none before the CR.
    if ((comma == 0) != (f + 1 == K)) return nullptr;
    const unsigned stop = f + 1 < K ? static_cast<unsigned>(std::countr_zero(comma)) : e - 1;
    comma &= comma - 1;
    const std::uint64_t field =
        ((std::uint64_t{1} << stop) - 1) & ~((std::uint64_t{1} << start) - 1);
    if (!number_of_classes(p, field, digit, blank, dot, minus, num) ||
        (f >= unused && !convert(num, out[f])))
      return nullptr;
    start = stop + 1;
  }
  return p + e + 1;
}

// The fast twin of a plain record of K (1 or 2) small integers within 16 bytes, the shape the
// program writes for cells, bins and levels: per field blanks, an optional "-" just before up
// to five digits, blanks. Returns the byte after the LF, or null for any other shape or a
// value beyond 16 bits (the fields are then read one by one). The first LF from p on lies
// before the stretch's end, so bytes after it are never looked at.
template <std::size_t K>
[[gnu::always_inline]] inline const char* fast_short_record(const char* p, std::int16_t* out) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const unsigned lf = bytes_equal(v, '\n');
  if (lf == 0) return nullptr;
  const auto e = static_cast<unsigned>(__builtin_ctz(lf));
  if (e < 2 || p[e - 1] != '\r') return nullptr;
  const unsigned body = (1u << (e - 1)) - 1;  // the bytes before the CR
  const unsigned digit = digit_bytes(v) & body;
  const unsigned minus = bytes_equal(v, '-') & body;
  unsigned comma = bytes_equal(v, ',') & body;
  if ((digit | minus | comma | (bytes_equal(v, ' ') & body)) != body) return nullptr;
  unsigned start = 0;
  for (std::size_t f = 0; f < K; ++f) {
    unsigned stop = e - 1;
    if (f + 1 < K) {
      if (comma == 0) return nullptr;
      stop = static_cast<unsigned>(__builtin_ctz(comma));
      comma &= comma - 1;
    } else if (comma != 0) {
      return nullptr;
    }
    const unsigned field = ((1u << stop) - 1) & ~((1u << start) - 1);
    const unsigned d = digit & field;
    if (d == 0) return nullptr;
    const auto first = static_cast<unsigned>(__builtin_ctz(d));
    const unsigned n = 32 - static_cast<unsigned>(__builtin_clz(d)) - first;
    if (n > 5 || (d >> first) != (1u << n) - 1) return nullptr;  // five digits, no blank inside
    const unsigned m = minus & field;
    if (m != 0 && m != (1u << first) >> 1) return nullptr;
    const std::uint64_t value = digits_value(load8(p + first), n);
    if (value > (m != 0 ? 32768u : 32767u)) return nullptr;
    const auto signed_value = static_cast<std::int32_t>(value);
    out[f] = static_cast<std::int16_t>(m != 0 ? -signed_value : signed_value);
    start = stop + 1;
  }
  return p + e + 1;
}

// plain_records with K = k when k is known when compiling (0 otherwise).
template <std::size_t K, class T>
std::size_t plain_records_of(const char*& pos, const char* e, T* out, std::size_t k,
                             std::size_t room, std::size_t unused) {
  if constexpr (K != 0) k = K;
  const char* p = pos;
  std::size_t n = 0;
  PlainNumber num;
  while (n < room && p < e) {
    T* o = out + n * k;
    if constexpr (std::is_same_v<T, std::int16_t> && (K == 1 || K == 2)) {
      if (const char* q = fast_short_record<K>(p, o)) {
        p = q;
        ++n;
        continue;
      }
    } else if constexpr (K != 0) {
      if (const char* q = fast_plain_record<K>(p, o, unused)) {
        p = q;
        ++n;
        continue;
      }
    }
    const char* q = p;
    for (std::size_t j = 0; j < k; ++j) {
      q = fast_plain_field(q, e, j + 1 == k, num);
      if (q == nullptr || (j >= unused && !convert(num, o[j]))) {
        pos = p;
        return n;
      }
    }
    p = q;
    ++n;
  }
  pos = p;
  return n;
}

// The record shapes of the work files get loops of their own, unrolled.
template <class T>
std::size_t records_of(const char*& pos, const char* e, T* out, std::size_t k, std::size_t room,
                       std::size_t unused) {
  switch (k) {
    case 1:
      return plain_records_of<1>(pos, e, out, k, room, unused);
    case 2:
      return plain_records_of<2>(pos, e, out, k, room, unused);
    case 3:
      return plain_records_of<3>(pos, e, out, k, room, unused);
    case 6:
      return plain_records_of<6>(pos, e, out, k, room, unused);
    default:
      return plain_records_of<0>(pos, e, out, k, room, unused);
  }
}

}  // namespace

std::size_t plain_records(const char*& pos, const char* e, double* out, std::size_t k,
                          std::size_t room, std::size_t unused) {
  return records_of(pos, e, out, k, room, unused);
}

// Only doubles may go unconverted: converting a plain number to one cannot fail.
std::size_t plain_records(const char*& pos, const char* e, std::int16_t* out, std::size_t k,
                          std::size_t room) {
  return records_of(pos, e, out, k, room, 0);
}

std::size_t count_line_feeds(const char* p, const char* e) {
  std::size_t n = 0;
  const __m128i lf = _mm_set1_epi8('\n');
  while (e - p >= 16) {
    const std::size_t blocks = std::min<std::size_t>(static_cast<std::size_t>(e - p) / 16, 255);
    __m128i acc = _mm_setzero_si128();
    for (std::size_t i = 0; i < blocks; ++i, p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, lf));
    }
    const __m128i sums = _mm_sad_epu8(acc, _mm_setzero_si128());
    n += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
         static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
  for (; p < e; ++p) n += *p == '\n';
  return n;
}

const char* after_line_feeds(const char* p, const char* e, std::size_t n, std::size_t& found) {
  found = 0;
  if (n == 0) return p;
  const __m128i lf = _mm_set1_epi8('\n');
  for (; e - p >= 16; p += 16) {
    auto m = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), lf)));
    // Counted in the register: without the popcnt instruction std::popcount is a call.
    unsigned c = m - ((m >> 1) & 0x5555u);
    c = (c & 0x3333u) + ((c >> 2) & 0x3333u);
    c = (c + (c >> 4)) & 0x0F0Fu;
    c = (c + (c >> 8)) & 0x1Fu;
    if (found + c < n) {
      found += c;
      continue;
    }
    for (std::size_t skip = n - found - 1; skip > 0; --skip) m &= m - 1;
    found = n;
    return p + std::countr_zero(m) + 1;
  }
  for (; p < e; ++p) {
    if (*p == '\n' && ++found == n) return p + 1;
  }
  return e;
}

const char* find_cr_or_nul(const char* p, const char* e) {
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i zero = _mm_setzero_si128();
  for (; e - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto m = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, zero))));
    if (m != 0) return p + __builtin_ctz(m);
  }
  while (p < e && *p != '\r' && *p != '\0') ++p;
  return p;
}

const char* crlf_lines(const char* p, const char* e, std::size_t longest,
                       std::vector<std::string_view>& out) {
  while (p < e) {
    const char* stop = find_cr_or_nul(p, e);
    if (stop + 1 >= e || *stop != '\r' || stop[1] != '\n' ||
        static_cast<std::size_t>(stop - p) > longest)
      break;
    out.emplace_back(p, static_cast<std::size_t>(stop - p));
    p = stop + 2;
  }
  return p;
}

}  // namespace morlan::plain
