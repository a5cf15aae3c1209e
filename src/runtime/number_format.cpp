#include "runtime/number_format.hpp"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "runtime/bigint.hpp"
#include "runtime/frame.hpp"
#include "runtime/plain_scan.hpp"

namespace morlan::numtext {
namespace {

static_assert(LDBL_MANT_DIG == 64, "the x87 extended format is required");

using u128 = unsigned __int128;

using plain::pow10;

constexpr long double make_pow10(int n) {
  long double r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

// 10^n for n in -kEstRange..kEstRange, only used to guess a decimal exponent (the guess is
// verified exactly afterwards, so the inexact negative powers are harmless).
constexpr int kEstRange = 40;
struct EstPow10 {
  long double v[2 * kEstRange + 1];
  constexpr EstPow10() : v() {
    for (int n = -kEstRange; n <= kEstRange; ++n) {
      long double p = n >= 0 ? make_pow10(n) : 1 / make_pow10(-n);
      v[n + kEstRange] = p;
    }
  }
};
constexpr EstPow10 kEstPow10;

// |x| = m * 2^e with m != 0 (m is normalised except for denormals).
struct Parts {
  std::uint64_t m;
  int e;
};

inline Parts decompose(long double ax) {
  unsigned char bytes[sizeof(long double)];
  std::memcpy(bytes, &ax, sizeof ax);
  std::uint64_t m;
  std::uint16_t se;
  std::memcpy(&m, bytes, 8);
  std::memcpy(&se, bytes + 8, 2);
  const int ex = se & 0x7fff;
  return {m, (ex == 0 ? 1 : ex) - 16383 - 63};
}

inline int bit_length(std::uint64_t v) { return 64 - __builtin_clzll(v); }

// floor(log10 |x|) for |x| in [2^b, 2^(b+1)) is floor(b log10 2) or one more.
inline int estimate_exponent(const Parts& p, long double ax) {
  const int b = p.e + bit_length(p.m) - 1;
  const double t = b * 0.30102999566398119521;
  int est = static_cast<int>(t);
  if (static_cast<double>(est) > t) --est;
  const int up = est + 1;
  if (up >= -kEstRange && up <= kEstRange && ax >= kEstPow10.v[up + kEstRange]) ++est;
  return est;
}

// floor(m * 2^e * 10^k) and half = (the dropped fraction is at least 1/2), exactly. For
// k < 0 the quotient must be below 2^64.
bigint::Big scaled_big(const Parts& p, int k, bool& half) {
  if (k >= 0) {
    bigint::Big x = bigint::pow5(k);
    x.mul_small(p.m);
    const int sh = p.e + k;
    if (sh >= 0) {
      x.shift_left(sh);
      half = false;
    } else {
      half = x.bit(-sh - 1);
      x.shift_right(-sh);
    }
    return x;
  }
  const int j = -k;
  bigint::Big d = bigint::pow5(j);
  bigint::Big n(p.m);
  const int sh = p.e - j;
  if (sh >= 0) {
    n.shift_left(sh);
  } else {
    d.shift_left(-sh);
  }
  bigint::Big rem;
  const std::uint64_t q = bigint::divide_small_quotient(n, d, rem);
  rem.shift_left(1);
  half = rem.compare(d) >= 0;
  return bigint::Big(q);
}

// q = floor(m * 2^e * 10^k) and half = (the dropped fraction is at least 1/2), with 128-bit
// integers. False when the operands do not fit; q must fit 64 bits.
inline bool scaled_fast(const Parts& p, int k, std::uint64_t& q, bool& half) {
  if (k >= 0) {
    if (k > 19) return false;
    const u128 prod = static_cast<u128>(p.m) * pow10[k];
    if (p.e <= 0) {
      const int s = -p.e;
      u128 qq;
      if (s == 0) {
        qq = prod;
        half = false;
      } else if (s < 128) {
        qq = prod >> s;
        half = ((prod >> (s - 1)) & 1) != 0;
      } else {
        qq = 0;
        half = s == 128 && (prod >> 127) != 0;
      }
      if ((qq >> 64) != 0) return false;
      q = static_cast<std::uint64_t>(qq);
      return true;
    }
    if (p.e >= 64 || (prod >> (64 - p.e)) != 0) return false;
    q = static_cast<std::uint64_t>(prod << p.e);
    half = false;
    return true;
  }
  const int j = -k;
  if (j > 19) return false;
  const std::uint64_t d = pow10[j];
  if (p.e <= 0) {
    const int s = -p.e;
    if (bit_length(d) + s >= 128) {  // the divisor exceeds 2m
      q = 0;
      half = false;
      return true;
    }
    const u128 den = static_cast<u128>(d) << s;
    const u128 num = p.m;
    q = static_cast<std::uint64_t>(num / den);
    const u128 r = num % den;
    half = r >= den - r;
    return true;
  }
  if (p.e > 63) return false;
  const u128 num = static_cast<u128>(p.m) << p.e;
  const u128 qq = num / d;
  if ((qq >> 64) != 0) return false;
  q = static_cast<std::uint64_t>(qq);
  const std::uint64_t r = static_cast<std::uint64_t>(num % d);
  half = r >= d - r;
  return true;
}

struct Scaled {
  std::uint64_t q;
  bool half;
};

// floor(|x| * 10^k) with its half flag; the caller knows the result fits 64 bits.
Scaled scaled(const Parts& p, int k) {
  Scaled s{};
  if (scaled_fast(p, k, s.q, s.half)) return s;
  s.q = scaled_big(p, k, s.half).low64();
  return s;
}

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Exactly eight digits of v < 10^8 ending at end; the four pairs are independent, which
// keeps the multiplications off one long dependency chain.
inline void write_8_back(char* end, std::uint32_t v) {
  const std::uint32_t hi = v / 10000, lo = v % 10000;
  std::memcpy(end - 8, kPairs + 2 * (hi / 100), 2);
  std::memcpy(end - 6, kPairs + 2 * (hi % 100), 2);
  std::memcpy(end - 4, kPairs + 2 * (lo / 100), 2);
  std::memcpy(end - 2, kPairs + 2 * (lo % 100), 2);
}

// Writes v in decimal ending at end; returns the start.
inline char* write_u64_back(char* end, std::uint64_t v) {
  char* p = end;
  while (v >= 100000000) {
    write_8_back(p, static_cast<std::uint32_t>(v % 100000000));
    v /= 100000000;
    p -= 8;
  }
  std::uint32_t u = static_cast<std::uint32_t>(v);
  while (u >= 100) {
    p -= 2;
    std::memcpy(p, kPairs + 2 * (u % 100), 2);
    u /= 100;
  }
  if (u >= 10) {
    p -= 2;
    std::memcpy(p, kPairs + 2 * u, 2);
  } else {
    *--p = static_cast<char>('0' + u);
  }
  return p;
}

void append_special(std::string& out, long double x) {
  if (std::isnan(x)) {
    out.append(" NAN");
  } else {
    out.append(x < 0 ? "-INF" : " INF");
  }
}

// Free format from P kept digits (no trailing zeros, k of them) and the exponent E.
void append_free_digits(std::string& out, bool neg, const char* dig, int k, int E, int P) {
  char buf[96];
  char* w = buf;
  *w++ = neg ? '-' : ' ';
  if (E >= 0 && E < P) {
    for (int i = 0; i <= E; ++i) *w++ = i < k ? dig[i] : '0';
    if (k > E + 1) {
      *w++ = '.';
      for (int i = E + 1; i < k; ++i) *w++ = dig[i];
    }
  } else if (E < 0 && -E + k - 2 < P) {
    *w++ = '.';
    for (int i = 0; i < -E - 1; ++i) *w++ = '0';
    for (int i = 0; i < k; ++i) *w++ = dig[i];
  } else {
    *w++ = dig[0];
    if (k > 1) {
      *w++ = '.';
      for (int i = 1; i < k; ++i) *w++ = dig[i];
    }
    const bool d_form = P > single_digits;
    *w++ = d_form ? 'D' : 'E';
    *w++ = E < 0 ? '-' : '+';
    const unsigned ae = static_cast<unsigned>(E < 0 ? -E : E);
    const unsigned min_digits = d_form || ae >= 100 ? 3 : 2;
    char eb[12];
    char* ee = eb + sizeof eb;
    char* es = write_u64_back(ee, ae);
    for (unsigned n = static_cast<unsigned>(ee - es); n < min_digits; ++n) *w++ = '0';
    while (es < ee) *w++ = *es++;
  }
  out.append(buf, static_cast<std::size_t>(w - buf));
}

// The field of an image for a value whose rounded magnitude q (units of 10^-A) is given as
// decimal digits (empty for zero).
void append_field(std::string& out, bool neg, const char* qd, int nd, const Image& im,
                  long double x) {
  const int A = im.decimals;
  const int B = im.integer_places;
  const int S = neg ? B - 1 : B;
  int I;
  if (nd == 0) {
    I = 1;  // a value that rounded to 0 has the exponent 0
  } else if (nd > A) {
    I = nd - A;
  } else {
    I = B > 0 ? 1 : 0;
  }
  if (S < I) {
    out.push_back('%');
    append_free(out, x, double_digits);
    return;
  }
  const std::size_t width = static_cast<std::size_t>(S - I) + (neg ? 1 : 0) +
                            static_cast<std::size_t>(I) + (im.point ? 1 : 0) +
                            static_cast<std::size_t>(A);
  // The usual fields are built on the stack and appended in one piece.
  char local[64];
  std::string wide;
  char* w = local;
  if (width > sizeof local) {
    wide.resize(width);
    w = wide.data();
  }
  char* const start = w;
  for (int i = 0; i < S - I; ++i) *w++ = ' ';
  if (neg) *w++ = '-';
  int used = 0;  // digits of qd written so far
  if (nd > A) {
    std::memcpy(w, qd, static_cast<std::size_t>(I));
    w += I;
    used = I;
  } else if (I == 1) {
    *w++ = '0';
  }
  if (im.point) *w++ = '.';
  for (int i = nd > A ? 0 : A - nd; i > 0; --i) *w++ = '0';  // zeros before the digits
  if (nd > used) {
    std::memcpy(w, qd + used, static_cast<std::size_t>(nd - used));
    w += nd - used;
  }
  out.append(start, static_cast<std::size_t>(w - start));
}

// a * b = p + e exactly (Dekker's product; no fused multiply-add is assumed).
inline void two_product(double a, double b, double& p, double& e) {
  constexpr double split = 134217729.0;  // 2^27 + 1
  const double ca = split * a, cb = split * b;
  const double ah = ca - (ca - a), al = a - ah;
  const double bh = cb - (cb - b), bl = b - bh;
  p = a * b;
  e = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

constexpr double kPow10D[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                              1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// |x| * 10^A rounded half away from zero, for an x that is a double with |x| * 10^A below
// 2^52: the exact product p + e has a fraction whose side of one half p alone shows, unless p
// lies on the half, where the sign of e decides. False when x is not of that kind.
inline bool rounded_double(long double ax, int A, std::uint64_t& q) {
  if (A > 15) return false;
  const auto d = static_cast<double>(ax);
  if (static_cast<long double>(d) != ax) return false;
  double p, e;
  two_product(d, kPow10D[A], p, e);
  if (!(p < 0x1p52)) return false;
  const double whole = std::floor(p);
  const double frac = p - whole;  // exact, and so is frac - 0.5
  q = static_cast<std::uint64_t>(whole) + ((frac > 0.5 || (frac == 0.5 && e >= 0)) ? 1 : 0);
  return true;
}

void append_field_value(std::string& out, long double x, const Image& im) {
  const bool neg = x < 0;
  if (!std::isfinite(x)) {
    out.push_back('%');
    append_special(out, x);
    return;
  }
  const long double ax = std::fabs(x);
  if (ax == 0) {
    append_field(out, neg, nullptr, 0, im, x);
    return;
  }
  const int A = im.decimals;
  std::uint64_t q;
  bool half = false;
  if (rounded_double(ax, A, q) ||
      (A <= 19 && scaled_fast(decompose(ax), A, q, half) && q != UINT64_MAX)) {
    q += half ? 1 : 0;
    char buf[80];
    char* const end = buf + sizeof buf;
    if (im.integer_places + A + 2 > static_cast<int>(sizeof buf) - 24) {
      char* start = q == 0 ? end : write_u64_back(end, q);
      append_field(out, neg, start, static_cast<int>(end - start), im, x);
      return;
    }
    // Built from the right: decimals, point, integer digits, sign, blanks.
    char* w = q == 0 ? end : write_u64_back(end, q);
    const int nd = static_cast<int>(end - w);
    while (end - w < A) *--w = '0';
    const int iq = static_cast<int>(end - w) - A;  // integer digits among them
    const int B = im.integer_places;
    const int I = nd == 0 ? 1 : (iq > 0 ? iq : (B > 0 ? 1 : 0));
    const int S = neg ? B - 1 : B;
    if (S < I) {
      out.push_back('%');
      append_free(out, x, double_digits);
      return;
    }
    if (im.point) {
      for (int i = 0; i < iq; ++i) w[i - 1] = w[i];
      --w;
      w[iq] = '.';
    }
    if (iq == 0 && I == 1) *--w = '0';
    if (neg) *--w = '-';
    for (int i = S - I; i > 0; --i) *--w = ' ';
    out.append(w, static_cast<std::size_t>(end - w));
    return;
  }
  // Exact slow path. A value of 10^B or more overflows whatever the rounding; skipping it
  // keeps the digit string small.
  const Parts p = decompose(ax);
  const int E = estimate_exponent(p, ax);
  const int S = neg ? im.integer_places - 1 : im.integer_places;
  if (E >= 0 && S < E) {
    out.push_back('%');
    append_free(out, x, double_digits);
    return;
  }
  std::string qd;
  if (E + A + 1 >= -1) {
    bool up;
    bigint::Big t = scaled_big(p, A, up);
    std::string d = t.take_digits();
    if (up) {
      int i = static_cast<int>(d.size()) - 1;
      while (i >= 0 && d[static_cast<std::size_t>(i)] == '9')
        d[static_cast<std::size_t>(i--)] = '0';
      if (i < 0) {
        d.insert(d.begin(), '1');
      } else {
        ++d[static_cast<std::size_t>(i)];
      }
    }
    qd = std::move(d);
  }
  append_field(out, neg, qd.data(), static_cast<int>(qd.size()), im, x);
}

}  // namespace

void append_free(std::string& out, long double x, int digits) {
  const int P = digits < 1 ? 1 : (digits > 18 ? 18 : digits);
  if (x == 0) {
    out.append(" 0");
    return;
  }
  if (!std::isfinite(x)) {
    append_special(out, x);
    return;
  }
  const long double ax = std::fabs(x);
  const Parts p = decompose(ax);
  int E = estimate_exponent(p, ax);
  Scaled s;
  for (;;) {
    s = scaled(p, P - 1 - E);
    if (s.q >= pow10[P]) {
      ++E;
    } else if (s.q < pow10[P - 1]) {
      --E;
    } else {
      break;
    }
  }
  std::uint64_t q = s.q + (s.half ? 1 : 0);
  if (q == pow10[P]) {
    q = pow10[P - 1];
    ++E;
  }
  int k = P;
  while (q % 10 == 0) {
    q /= 10;
    --k;
  }
  char dig[24];
  write_u64_back(dig + k, q);
  append_free_digits(out, x < 0, dig, k, E, P);
}

std::string free_format(long double x, int digits) {
  std::string s;
  append_free(s, x, digits);
  return s;
}

void append_free_int(std::string& out, std::int32_t v) {
  char buf[16];
  char* end = buf + sizeof buf;
  const std::uint32_t u =
      v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
  char* p = write_u64_back(end, u);
  *--p = v < 0 ? '-' : ' ';
  out.append(p, static_cast<std::size_t>(end - p));
}

Image parse_image(std::string_view image) {
  if (image.empty()) raise_error(5);
  const std::size_t n = image.size();
  std::size_t start = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (image[i] == '#' || (image[i] == '.' && i + 1 < n && image[i + 1] == '#')) {
      start = i;
      break;
    }
  }
  if (start == n) raise_error(13);
  Image im;
  im.before = std::string(image.substr(0, start));
  std::size_t i = start;
  while (i < n && image[i] == '#') ++i;
  im.integer_places = static_cast<int>(i - start);
  if (i < n && image[i] == '.') {
    im.point = true;
    const std::size_t d = ++i;
    while (i < n && image[i] == '#') ++i;
    im.decimals = static_cast<int>(i - d);
  }
  im.after = std::string(image.substr(i));
  return im;
}

void append_image(std::string& out, long double x, const Image& image) {
  if (!image.before.empty()) out.append(image.before);
  append_field_value(out, x, image);
  if (!image.after.empty()) out.append(image.after);
}

std::string format(double x, std::string_view image) {
  std::string s;
  if (image.empty()) {
    append_free(s, x, double_digits);
  } else {
    append_image(s, x, parse_image(image));
  }
  return s;
}

}  // namespace morlan::numtext
