/*
 * Checks the number formatting and scanning functions in two ways: tables of known answers, and
 * seeded random values compared with a slow reference. For output, the reference takes decimal
 * digits from snprintf, rounds them as a string, then lays them out in free form or in a picture.
 * For input, it rewrites the text into a form strtold accepts and works out the expected success
 * and digit count itself. The random inputs lean towards exact halves, carries into a new digit
 * and exponent limits. The extended-precision checks rely on the 80-bit x87 long double and on
 * glibc printing enough digits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/frame.hpp"
#include "runtime/numtext.hpp"
#include "support/run_error.hpp"

namespace morlan::numtext {
namespace {

using testing::error_of;

std::string image(long double x, std::string_view picture) {
  std::string out;
  append_image(out, x, parse_image(picture));
  return out;
}

// ---------------------------------------------------------------------------------------
// Known answers.

struct FreeCase {
  // The suffix in each row matters: 123.456f is first rounded to single and then widened, so the
  // row tests the nearest single and not the decimal 123.456.
  long double x;
  // Precision in significant digits. In these rows 15 goes with a D exponent of at least three
  // digits and 6 with an E exponent of at least two.
  int digits;
  const char* text;
};

TEST(FreeFormat, KnownAnswers) {
  const FreeCase cases[] = {
      {0, 15, " 0"},
      {-0.0L, 15, " 0"},
      {5, 15, " 5"},
      {-12, 15, "-12"},
      {100, 15, " 100"},
      {0.5, 15, " .5"},
      {-0.5, 15, "-.5"},
      {-0.05, 15, "-.05"},
      {123.456f, 6, " 123.456"},
      {1234567.0f, 6, " 1.23457E+06"},
      {0.0000123f, 6, " 1.23E-05"},
      {123456.0f, 6, " 123456"},
      {1.0 / 3, 15, " .333333333333333"},
      {1e15, 15, " 1D+015"},
      {1.5e-20, 15, " 1.5D-020"},
      {999999.5, 15, " 999999.5"},
      // halves go up, carries reach a new leading digit
      {1234565.0f, 6, " 1.23457E+06"},
      {1234564.0f, 6, " 1.23456E+06"},
      {9999995.0f, 6, " 1E+07"},
      {999999.5f, 6, " 1E+06"},
      {0.25f, 1, " .3"},
      // plain notation while the zeros and digits after the point fit the precision
      {0.000123f, 6, " .000123"},
      {0.0001234f, 6, " 1.234E-04"},
      {100000.0f, 6, " 100000"},
      {1e6f, 6, " 1E+06"},
      {-999.9f, 6, "-999.9"},
      {9999.9f, 6, " 9999.9"},
      {0.1f, 6, " .1"},
      {0.1, 15, " .1"},
      {1e14, 15, " 100000000000000"},
      {123456789012345678.0L, 15, " 1.23456789012346D+017"},
      // three exponent digits for E from 100 on, D always
      {1e-120L, 6, " 1E-120"},
      {1.5e300, 15, " 1.5D+300"},
      {-2.5e-5, 15, "-.000025"},
      {-2.5e-6f, 6, "-2.5E-06"},
      {-2.5e-5f, 6, "-.000025"},
      {1e-15, 15, " .000000000000001"},
      {1e-16, 15, " 1D-016"},
      {1e4000L, 15, " 1D+4000"},
  };
  for (const auto& c : cases) {
    // Only the message narrows x to double, so 1e4000L would show up as inf there. The comparison
    // uses the full value.
    EXPECT_EQ(free_format(c.x, c.digits), c.text) << "x=" << static_cast<double>(c.x);
  }
  // The wrappers must agree with free_format at 6 digits for singles and 15 for doubles.
  EXPECT_EQ(free_single(1234567.0f), " 1.23457E+06");
  EXPECT_EQ(free_double(0.5), " .5");
}

TEST(FreeFormat, Integers) {
  // The smallest value is written as a subtraction because 2147483648 does not fit a 32-bit int
  // before the minus sign is applied.
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, " 0"},
      {7, " 7"},
      {-1, "-1"},
      {32767, " 32767"},
      {-32768, "-32768"},
      {2147483647, " 2147483647"},
      {-2147483647 - 1, "-2147483648"},
  };
  for (const auto& [v, text] : cases) {
    // Starting from a non-empty string also proves that the function appends and does not
    // overwrite.
    std::string out = "x";
    append_free_int(out, v);
    EXPECT_EQ(out, std::string("x") + text);
  }
}

// A positive number brings its own leading blank and a negative one puts its minus there, so -2
// follows 1.5 with nothing between them.
TEST(FreeFormat, AppendsWithoutTouchingWhatIsThere) {
  std::string out = "abc";
  append_free(out, 1.5, 15);
  append_free(out, -2, 6);
  EXPECT_EQ(out, "abc 1.5-2");
}

struct ImageCase {
  const char* picture;
  long double x;
  const char* text;
};

// A minus sign uses up one integer place, and the fit is judged after rounding. For -9.99995 in
// ##.#### one place is left for digits, but rounding gives 10.0000, which needs two, so the result
// is a percent sign followed by the unrounded value in free format.
TEST(Images, KnownAnswers) {
  const ImageCase cases[] = {
      {"####.#########", 139.5, " 139.500000000"},
      {"####.#########", 139.75, " 139.750000000"},
      {"####.#########", -999.123456789, "-999.123456789"},
      {"#####.#", 123.45, "  123.5"},
      {"#####.#", -1.5, "   -1.5"},
      {"##.####", 0.3, " 0.3000"},
      {"##.####", -0.05, "-0.0500"},
      {"###.#", 0, "  0.0"},
      {"####.#", 12345.6, "% 12345.6"},
      {"####.########", 139.5, " 139.50000000"},
      {"##.####", 0.00004, " 0.0000"},
      {"##.####", 0.00005, " 0.0001"},
      {"##.####", 9.99996, "10.0000"},
      {"##.####", 99.99996, "% 99.99996"},
      {"#####.#", -1234.56, "-1234.6"},
      {"#####.#", -12345.6, "%-12345.6"},
      // the sign is taken before rounding
      {"##.####", -0.00001, "-0.0000"},
      {"##.####", -0.0L, " 0.0000"},
      // exact halves round away from zero
      {"##.####", 0.03125, " 0.0313"},
      {"##.####", -0.03125, "-0.0313"},
      {"#####.#", 0.25, "    0.3"},
      {"#####.#", -0.75, "   -0.8"},
      {"##.####", -9.99995, "%-9.99995"},
      {"###", 2.5, "  3"},
      {"###", -99.5, "%-99.5"},
      {"###.", 7.25, "  7."},
      {".##", 0.125, ".13"},
      {".##", -0.5, "%-.5"},
      {"######.##", 1e300, "% 1D+300"},
      {"#.#", 1e4000L, "% 1D+4000"},
      {"##.#", 1e-4000L, " 0.0"},
      {"####################.##", 1234567890123456789.125L, " 1234567890123456789.13"},
      {"#.##########################", 0.1, "0.10000000000000000555111512"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image(c.x, c.picture), c.text) << c.picture << " with " << static_cast<double>(c.x);
  }
}

TEST(Images, ParseAndLiteralText) {
  const Image a = parse_image("####.#########");
  EXPECT_EQ(a.integer_places, 4);
  EXPECT_EQ(a.decimals, 9);
  EXPECT_TRUE(a.point);
  // Text around the places is kept apart as before and after, and does not count towards the
  // width.
  const Image b = parse_image("x=###!");
  EXPECT_EQ(b.integer_places, 3);
  EXPECT_FALSE(b.point);
  EXPECT_EQ(b.before, "x=");
  EXPECT_EQ(b.after, "!");
  const Image c = parse_image(".##");
  EXPECT_EQ(c.integer_places, 0);
  EXPECT_EQ(c.decimals, 2);
  // An empty picture fails with 5, and text without a single # fails with 13 even if it has a
  // point. Through format, an empty picture is accepted and gives free format with 15 digits, as
  // checked below.
  EXPECT_EQ(error_of([] { parse_image(""); }), 5);
  EXPECT_EQ(error_of([] { parse_image("abc."); }), 13);

  EXPECT_EQ(format(1.5, "x=##.#!"), "x= 1.5!");
  EXPECT_EQ(format(139.5, "####.#########"), " 139.500000000");
  EXPECT_EQ(format(0.5, ""), " .5");
  EXPECT_EQ(format(1.0 / 3, ""), " .333333333333333");
}

struct ScanCase {
  const char* text;
  bool ok;
  long double value;
  // More than seven significant digits, or a D exponent, makes the number dbl; otherwise it is
  // single. So 1234567 is single and 12345678 is dbl, while an E exponent changes nothing.
  Kind kind;
  // Counted from the first non-zero digit and including trailing zeros: 0.0500 has 3, and a plain
  // zero has 0.
  int significant;
  // Characters consumed, with leading blanks and blanks between digits included but trailing
  // blanks left out. A blank before the exponent letter ends the number, so "12 E3" uses 2
  // characters, while "12E 3" uses all 5.
  std::size_t length;
};

// The range limit applies to the decimal exponent of the leading digit, not to the written
// exponent, and runs from -511 to 511. So 10e510 and 0.1e512 both mean 1e511 and pass, while
// 10e511 fails. Zero passes with any exponent.
TEST(Scanner, KnownAnswers) {
  const Kind S = Kind::single, D = Kind::dbl;
  const ScanCase cases[] = {
      {" 35.5", true, 35.5L, S, 3, 5},
      {"-", false, 0, S, 0, 0},
      {"", false, 0, S, 0, 0},
      {"abc", false, 0, S, 0, 0},
      {".", true, 0, S, 0, 1},
      {"1.5E3", true, 1500, S, 2, 5},
      {"1.5d3", true, 1500, D, 2, 5},
      {"12345678", true, 12345678, D, 8, 8},
      {"1234567", true, 1234567, S, 7, 7},
      {"1234500", true, 1234500, S, 7, 7},
      {"0.0500", true, 0.05L, S, 3, 6},
      {"-0.0500", true, -0.05L, S, 3, 7},
      {" 139.750000000", true, 139.75L, D, 12, 14},
      {"35.750000012", true, 35.750000012L, D, 11, 12},
      {"123.4", true, 123.4L, S, 4, 5},
      {"+ 1 2", true, 12, S, 2, 5},
      {"12 E3", true, 12, S, 2, 2},
      {"12E 3", true, 12000, S, 2, 5},
      {"12e-", true, 12, S, 2, 4},
      {"12abc", true, 12, S, 2, 2},
      {"1.2.3", true, 1.2L, S, 2, 3},
      {"00012", true, 12, S, 2, 5},
      {"1e511", true, 1e511L, S, 1, 5},
      {"1e512", false, 0, S, 1, 0},
      {"10e510", true, 1e511L, S, 2, 6},
      {"10e511", false, 0, S, 2, 0},
      {"0.1e512", true, 1e511L, S, 1, 7},
      {"1e-511", true, 1e-511L, S, 1, 6},
      {"1e-512", false, 0, S, 1, 0},
      {"0e999", true, 0, S, 0, 5},
      // 2^64 + 1 lies exactly between two neighbours; the even one wins
      {"18446744073709551617", true, 18446744073709551616.0L, D, 20, 20},
      // digits past the 28th are taken as zeros
      {"1234567890123456789012345678999", true, 1234567890123456789012345678000.0L, D, 31, 31},
  };
  for (const auto& c : cases) {
    const Scan s = scan_number(c.text);
    EXPECT_EQ(s.ok, c.ok) << c.text;
    // Rows that expect failure are compared on ok alone; their other columns are placeholders.
    if (!s.ok || !c.ok) continue;
    EXPECT_EQ(s.value, c.value) << c.text;
    EXPECT_EQ(s.kind, c.kind) << c.text;
    EXPECT_EQ(s.significant_digits, c.significant) << c.text;
    EXPECT_EQ(s.length, c.length) << c.text;
  }
}

// &O and &X both introduce octal. Scanning stops at the first digit outside the base, so &O78
// gives 7 with length 3, and a bare &H counts as zero. Nine hex digits set overflow, yet the whole
// number is still consumed.
TEST(Scanner, Radix) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t value;
    bool overflow;
    std::size_t length;
  };
  const Case cases[] = {
      {"&H1F", true, 31, false, 4},
      {"&hff", true, 255, false, 4},
      {"&O17", true, 15, false, 4},
      {"&X17", true, 15, false, 4},
      {"&O78", true, 7, false, 3},
      {"&H", true, 0, false, 2},
      {"&HFFFFFFFF", true, 0xFFFFFFFFu, false, 10},
      {"&H100000000", true, 0, true, 11},
      {"&17", false, 0, false, 0},
      {"H1", false, 0, false, 0},
  };
  for (const auto& c : cases) {
    const RadixScan r = scan_radix(c.text);
    EXPECT_EQ(r.ok, c.ok) << c.text;
    if (!r.ok) continue;
    EXPECT_EQ(r.overflow, c.overflow) << c.text;
    // After an overflow the value is left unchecked, and only the flag and the length count.
    if (!r.overflow) {
      EXPECT_EQ(r.value, c.value) << c.text;
    }
    EXPECT_EQ(r.length, c.length) << c.text;
  }
}

// ---------------------------------------------------------------------------------------
// A slow reference built from glibc's exact decimal expansion, following the rules
// step by step on digit strings.

struct Digits {
  std::string d;  // significant digits, the first one non-zero
  int exp = 0;    // decimal exponent of the first digit
};

// Needs a positive finite value, since a minus sign or "inf" would break the fixed positions read
// below. The format yields 61 significant digits, one before the point and 60 after it.
Digits exact_digits(long double ax) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%.60Le", ax);
  Digits r;
  r.d.push_back(buf[0]);
  // Skips the first digit and the decimal point.
  const char* p = buf + 2;
  while (*p != 'e') r.d.push_back(*p++);
  r.exp = std::atoi(p + 1);
  return r;
}

// Keeps n digits, rounding by the next one; a carry may add one to the exponent.
void round_digits(Digits& g, int n) {
  // Reads the digit at index n, so n must be below the number of digits held. Looking at that one
  // digit is enough to send halves up, away from zero once the sign is put back.
  const bool up = g.d[static_cast<std::size_t>(n)] >= '5';
  g.d.resize(static_cast<std::size_t>(n));
  if (!up) return;
  int i = n - 1;
  while (i >= 0 && g.d[static_cast<std::size_t>(i)] == '9')
    g.d[static_cast<std::size_t>(i--)] = '0';
  if (i >= 0) {
    ++g.d[static_cast<std::size_t>(i)];
  } else {
    // All n digits were nines. For example 9996 cut to 3 digits becomes 100 with the exponent
    // raised by one, so the length stays n.
    g.d = "1" + std::string(static_cast<std::size_t>(n - 1), '0');
    ++g.exp;
  }
}

std::string ref_free(long double x, int P) {
  // Negative zero also compares equal to 0, so it gets a blank and no minus.
  if (x == 0) return " 0";
  Digits g = exact_digits(std::fabs(x));
  round_digits(g, P);
  while (g.d.size() > 1 && g.d.back() == '0') g.d.pop_back();
  const int k = static_cast<int>(g.d.size());
  const int E = g.exp;
  std::string s(1, x < 0 ? '-' : ' ');
  if (E >= 0 && E < P) {
    // Trailing zeros have been stripped, so those before the point must be put back: 100 is held
    // as the digit 1 with E = 2 and comes out as 1, 0, 0.
    for (int i = 0; i <= E; ++i) s += i < k ? g.d[static_cast<std::size_t>(i)] : '0';
    if (k > E + 1) s += "." + g.d.substr(static_cast<std::size_t>(E + 1));
  } else if (E < 0 && -E + k - 2 < P) {
    // The condition allows at most P places after the point. With P = 6, 0.000123 has E = -4 and k
    // = 3, and 4 + 3 - 2 = 5 passes; 0.0001234 has k = 4, reaches 6 and goes to exponent form.
    s += "." + std::string(static_cast<std::size_t>(-E - 1), '0') + g.d;
  } else {
    s += g.d[0];
    if (k > 1) s += "." + g.d.substr(1);
    char e[16];
    if (P == 15) {
      // Three is a minimum width, so larger exponents simply grow, as in 1D+4000.
      std::snprintf(e, sizeof e, "D%c%03d", E < 0 ? '-' : '+', std::abs(E));
    } else {
      std::snprintf(e, sizeof e, "E%c%02d", E < 0 ? '-' : '+', std::abs(E));
    }
    s += e;
  }
  return s;
}

// B is the number of integer places and A the number of decimals. The sign comes from x before
// rounding, so a small negative value can print as -0.0000.
std::string ref_image(long double x, int B, int A) {
  const bool neg = x < 0;
  const int S = neg ? B - 1 : B;
  const std::string overflow = "%" + ref_free(x, 15);
  Digits g;
  bool zero = x == 0;
  if (!zero) g = exact_digits(std::fabs(x));
  const int E = zero ? 0 : g.exp;
  // This early exit also bounds the rounding below. Without it a value such as 1e300 would ask
  // round_digits for far more digits than exact_digits supplies.
  if (E >= 0 && S < E + 1) return overflow;
  // Digits to keep so that the last one lands on decimal A. It can be zero or negative when the
  // value is smaller than the last decimal place.
  const int n = A + 1 + E;
  if (!zero) {
    if (n > 0) {
      round_digits(g, n);
    } else if (n == 0 && g.d[0] >= '5') {
      // The first digit sits just past the last decimal, so it alone decides. With A = 4, 0.00005
      // has E = -5 and n = 0; its leading 5 turns it into a 1 one place higher, giving 0.0001.
      g.d = "1";
      ++g.exp;
    } else {
      zero = true;
    }
  }
  const int E2 = zero ? 0 : g.exp;
  if (zero) g.d.clear();
  // A value below one still shows a leading 0 if the picture has any integer place.
  const int I = E2 >= 0 ? E2 + 1 : (B > 0 ? 1 : 0);
  // Checked again because rounding may have added a digit: 99.99996 in ##.#### passes the first
  // test with two digits but becomes 100.0000, which needs three.
  if (S < I) return overflow;
  std::string s(static_cast<std::size_t>(S - I), ' ');
  if (neg) s += '-';
  // Positions past the stored digits read as 0, which also covers a value rounded to zero, whose
  // digit string is empty.
  auto digit = [&](int i) {
    return i < static_cast<int>(g.d.size()) ? g.d[static_cast<std::size_t>(i)] : '0';
  };
  if (E2 >= 0) {
    for (int i = 0; i < I; ++i) s += digit(i);
  } else if (I == 1) {
    s += '0';
  }
  s += '.';
  if (E2 < 0) {
    std::string dec = std::string(static_cast<std::size_t>(-E2 - 1), '0') + g.d;
    // Pads the one place lost when a carry raises the exponent. With A = 3, 0.0996 rounds to the
    // digits 10 with exponent -1, and the padding makes them 100.
    dec.resize(static_cast<std::size_t>(A), '0');
    s += dec;
  } else {
    for (int i = 0; i < A; ++i) s += digit(I + i);
  }
  return s;
}

class Random {
 public:
  // Each test passes a fixed seed, so with the same standard library a failure comes back at the
  // same step.
  explicit Random(std::uint64_t seed) : gen_(seed) {}
  std::uint64_t bits() { return gen_(); }
  int range(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen_); }
  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(gen_);
  }
  // Any finite long double with a full 64-bit significand, in the given binary exponents.
  long double full(int lo, int hi) {
    // Setting the top bit keeps the significand normalised, so the magnitude lies between 2^e and
    // 2^(e+1) for the chosen exponent e.
    const std::uint64_t m = bits() | (1ull << 63);
    const long double v = std::ldexp(static_cast<long double>(m), range(lo, hi) - 63);
    return (bits() & 1) ? -v : v;
  }
  // odd / 2^j: an exact decimal half at the j-th decimal place.
  long double half_at(int j, long double lo, long double hi) {
    const long double scale = std::ldexp(1.0L, j);
    const long double span = (hi - lo) * scale / 2;
    const std::uint64_t r =
        static_cast<std::uint64_t>(span * std::uniform_real_distribution<double>(0, 1)(gen_));
    // The numerator must be odd, which holds if lo is an integer and j is at least 1. An odd
    // number over 2^j has exactly j decimals and ends in 5: with lo = 0, j = 2 and r = 1 this
    // gives 3/4 = 0.75.
    const long double v = (lo * scale + 2 * static_cast<long double>(r) + 1) / scale;
    return v;
  }
  bool coin() { return bits() & 1; }

 private:
  std::mt19937_64 gen_;
};

long double neighbour(Random& rnd, long double v) {
  // The first two cases move by one long double step, the next two round to double and move by one
  // double step, and the last keeps v as it is.
  switch (rnd.range(0, 4)) {
    case 0:
      return std::nextafter(v, static_cast<long double>(INFINITY));
    case 1:
      return std::nextafter(v, static_cast<long double>(-INFINITY));
    case 2:
      return std::nextafter(static_cast<double>(v), INFINITY);
    case 3:
      return std::nextafter(static_cast<double>(v), -INFINITY);
    default:
      return v;
  }
}

constexpr int kRounds = 20000;

TEST(FreeFormat, MatchesExactReferenceOnSingles) {
  Random rnd(1);
  for (int i = 0; i < kRounds; ++i) {
    float f;
    switch (i % 5) {
      case 0: {  // any finite single
        std::uint32_t b = static_cast<std::uint32_t>(rnd.bits());
        std::memcpy(&f, &b, sizeof f);
        // Random bits may form an infinity or a NaN, which have no digits for the reference to
        // work on.
        if (!std::isfinite(f)) f = 1.5f;
        break;
      }
      case 1:  // elevations in tenths
        f = static_cast<float>(rnd.range(-9999, 99999) / 10.0);
        break;
      case 2: {  // exact halves at the 7th significant digit
        const int j = rnd.range(1, 6);
        // From lo up to ten times lo there are 7 - j integer digits, and half_at adds j decimals.
        // That makes 7 significant digits ending in 5, an exact tie when cut to 6.
        const long double lo = std::pow(10.0L, 6 - j);
        f = static_cast<float>(rnd.half_at(j, lo, lo * 10));
        break;
      }
      case 3:  // 7-digit integers ending in 5, and their neighbours
        f = static_cast<float>(rnd.range(100000, 999999) * 10 + 5);
        // One step off the tie must decide the rounding: 1234565 stepped down is 1234564.875 and
        // has to round down.
        if (rnd.coin()) f = std::nextafter(f, rnd.coin() ? INFINITY : -INFINITY);
        break;
      default: {  // just below powers of ten, where the carry adds a digit
        const float p = std::pow(10.0f, static_cast<float>(rnd.range(-8, 9)));
        f = p * (1 - static_cast<float>(rnd.range(1, 12)) * 1e-7f);
        break;
      }
    }
    if (rnd.coin()) f = -f;
    ASSERT_EQ(free_format(f, 6), ref_free(f, 6)) << static_cast<double>(f);
  }
}

TEST(FreeFormat, MatchesExactReferenceOnDoublesAndExtended) {
  Random rnd(2);
  for (int i = 0; i < kRounds; ++i) {
    long double x;
    switch (i % 4) {
      case 0: {
        std::uint64_t b = rnd.bits();
        double d;
        std::memcpy(&d, &b, sizeof d);
        x = std::isfinite(d) ? d : 0.5;
        break;
      }
      case 1:
        // Exponents below -16382 give subnormal values, where ldexp cannot keep all 64 bits. The
        // upper end stays just under the largest finite long double.
        x = rnd.full(-16440, 16380);
        break;
      case 2: {  // exact halves at the 16th significant digit
        const int j = rnd.range(1, 15);
        const long double lo = std::pow(10.0L, 15 - j);
        x = static_cast<double>(rnd.half_at(j, lo, lo * 10));
        break;
      }
      default:
        // The factor falls short of 1 by at most 8e-16, so rounding to 15 digits carries all the
        // way into the power of ten.
        x = std::pow(10.0L, rnd.range(-30, 30)) * (1 - rnd.range(1, 80) * 1e-17L);
        x = neighbour(rnd, x);
        break;
    }
    ASSERT_EQ(free_format(x, 15), ref_free(x, 15)) << static_cast<double>(x);
    ASSERT_EQ(free_format(x, 6), ref_free(x, 6)) << static_cast<double>(x);
  }
}

TEST(Images, MatchExactReference) {
  struct Form {
    const char* picture;
    // Must match the picture beside them, because append_image works from the picture and the
    // reference from these two numbers.
    int B, A;
    double lo, hi;  // the working range; a tenth of the cases go beyond it
  };
  const Form forms[] = {
      {"####.#########", 4, 9, -999, 999}, {"#####.#", 5, 1, -999.9, 9999.9},
      {"##.####", 2, 4, -1.6, 1.6},        {"####.########", 4, 8, -999, 999},
      {"######.##", 6, 2, -99999, 99999},  {"####.#", 4, 1, -9999, 9999},
      {"###.#", 3, 1, -999, 999},
  };
  Random rnd(3);
  for (const Form& f : forms) {
    const Image im = parse_image(f.picture);
    for (int i = 0; i < kRounds / 2; ++i) {
      long double x;
      switch (i % 6) {
        case 0:
          x = rnd.uniform(f.lo, f.hi);
          break;
        case 1:  // single elevations and the like, widened
          x = static_cast<float>(rnd.uniform(f.lo, f.hi));
          break;
        case 2:  // exact halves at the first dropped decimal
          x = rnd.half_at(f.A + 1, 0, f.hi);
          x = neighbour(rnd, rnd.coin() ? -x : x);
          break;
        case 3: {  // carries into a new integer digit, near the field's edge
          const long double p = std::pow(10.0L, rnd.range(-f.A, f.B));
          // Steps back from a power of ten by 0, 1/4, 1/2 or 3/4 of the last decimal place. For
          // one decimal and p = 100 that is 100, 99.975, 99.95 and 99.925, which fall on both
          // sides of the carry.
          x = p - 5 * std::pow(10.0L, -f.A - 1) * rnd.range(0, 3) / 2;
          x = neighbour(rnd, rnd.coin() ? -x : x);
          break;
        }
        case 4:
          // Runs from values that round to zero up to values too wide for the picture.
          x = rnd.full(-80, 40);
          break;
        default:
          x = rnd.uniform(f.lo, f.hi) * std::pow(10.0, rnd.range(-12, 3));
          break;
      }
      std::string out;
      append_image(out, x, im);
      ASSERT_EQ(out, ref_image(x, f.B, f.A)) << f.picture << " with " << static_cast<double>(x);
    }
  }
}

// Reference scan: glibc's strtold on the text with digits past the 28th significant one
// replaced by zeros and D read as E.
struct RefScan {
  bool ok;
  long double value;
  int significant;
};

// Expects the text of one number and nothing after it, since it does not look for an end. Blanks
// are dropped wherever they stand.
RefScan ref_scan(const std::string& text) {
  std::string t;
  int sig = 0, lead = 0, int_digits = 0, zeros_after_point = 0;
  bool point = false, nonzero = false, exp_part = false;
  for (char c : text) {
    if (c == ' ') continue;
    if (exp_part) {
      t += c;
      continue;
    }
    if (c >= '0' && c <= '9') {
      if (c != '0') nonzero = true;
      if (nonzero) {
        ++sig;
        if (!point) ++int_digits;
        // The digit is replaced and not dropped, because removing an integer digit would divide
        // the value by ten.
        if (sig > 28) c = '0';
      } else if (point) {
        ++zeros_after_point;
      }
      t += c;
    } else if (c == '.') {
      point = true;
      t += c;
    } else if (c == 'D' || c == 'd' || c == 'E' || c == 'e') {
      exp_part = true;
      // strtold does not know D as an exponent letter.
      t += 'e';
    } else {
      t += c;  // the sign
    }
  }
  const long double v = std::strtold(t.c_str(), nullptr);
  const std::size_t e = t.find('e');
  const int exp = e == std::string::npos ? 0 : std::atoi(t.c_str() + e + 1);
  // Decimal exponent of the first non-zero digit: 0.05 has no integer digits and one zero after
  // the point, giving -2, and 1500 gives 3. The written exponent is then added.
  lead = (int_digits > 0 ? int_digits - 1 : -zeros_after_point - 1) + exp;
  const bool ok = !nonzero || (lead < 512 && lead > -512);
  return {ok, v, sig};
}

std::string random_number_text(Random& rnd) {
  std::string s(static_cast<std::size_t>(rnd.range(0, 2)), ' ');
  switch (rnd.range(0, 2)) {
    case 0: {  // the work-file forms
      char buf[64];
      const int prec = rnd.range(0, 12);
      std::snprintf(buf, sizeof buf, "%.*f", prec, rnd.uniform(-1000, 1000));
      return s + buf;
    }
    case 1: {  // exact midpoints between neighbouring long doubles, and numbers next to them
      const std::uint64_t m = rnd.bits() | (1ull << 63);
      const int e = rnd.range(1, 24);
      // Neighbours at this size are 2^e apart, so the midpoint needs one bit more than a long
      // double holds and has to be added up in decimal text. With e at most 24 the value stays
      // below 2^88, which is 27 digits, so the cut after 28 digits does not disturb the tie.
      const long double lo = std::ldexp(static_cast<long double>(m), e);
      char buf[96];
      std::snprintf(buf, sizeof buf, "%.0Lf", lo);
      std::string d = buf;  // lo + half an ulp = lo + 2^(e-1), exactly
      unsigned carry = 0;
      std::snprintf(buf, sizeof buf, "%.0Lf", std::ldexp(1.0L, e - 1));
      std::string h = buf;
      // Pads with zeros on the left so that both strings line up digit by digit.
      h.insert(0, d.size() - h.size(), '0');
      for (std::size_t i = d.size(); i-- > 0;) {
        const unsigned sum =
            static_cast<unsigned>(d[i] - '0') + static_cast<unsigned>(h[i] - '0') + carry;
        d[i] = static_cast<char>('0' + sum % 10);
        carry = sum / 10;
      }
      if (carry != 0) d.insert(d.begin(), '1');
      const int nudge = rnd.range(-1, 1);
      // Last digits 0 and 9 are left alone, as moving them could need a borrow or a carry.
      if (nudge != 0 && d.back() != '0' && d.back() != '9')
        d.back() = static_cast<char>(d.back() + nudge);
      return s + d;
    }
    default: {  // free shapes: long runs of digits, point anywhere, exponents near the limits
      if (rnd.coin()) s += rnd.coin() ? '-' : '+';
      const int n = rnd.range(1, 40);
      // Both -1 and n leave the point out, because the loop index never reaches either.
      const int dot = rnd.range(-1, n);
      const int zeros = rnd.range(0, 3);
      for (int i = 0; i < n; ++i) {
        if (i == dot) s += '.';
        s += static_cast<char>(i < zeros ? '0' : '0' + rnd.range(0, 9));
      }
      if (rnd.coin()) {
        s += "EeDd"[rnd.range(0, 3)];
        // Goes past the limit of 511 on both sides, so that rejected numbers are produced as well.
        const int exp = rnd.range(-560, 560);
        s += std::to_string(exp);
      }
      return s;
    }
  }
}

TEST(Scanner, MatchesStrtold) {
  Random rnd(4);
  for (int i = 0; i < kRounds * 2; ++i) {
    const std::string text = random_number_text(rnd);
    const RefScan ref = ref_scan(text);
    // The added x cannot belong to a number, so the length check proves that the scan stops
    // exactly at the end of the text.
    const Scan s = scan_number(text + "x");
    ASSERT_EQ(s.ok, ref.ok) << text;
    if (!ref.ok) continue;
    ASSERT_EQ(s.length, text.size()) << text;
    ASSERT_EQ(s.significant_digits, ref.significant) << text;
    // An x87 long double has 10 bytes of value and the rest is padding with no fixed content.
    // Comparing bytes also tells -0 from 0, which == would not.
    ASSERT_TRUE(std::memcmp(&s.value, &ref.value, 10) == 0)
        << text << " gives " << static_cast<double>(s.value);
  }
}

// Where the short path for plain numbers hands over to the general one: digit counts around
// 19, blanks inside and after the number, exponents, a second point, signs, zeros.
TEST(Scanner, PlainNumbersAndTheirNeighbours) {
  // Any 19 decimal digits fit in an unsigned 64-bit integer, but 20 may not, hence the rows on
  // both sides of that count.
  const struct {
    const char* text;
    std::size_t length;
    Kind kind;
  } cases[] = {
      {"1234567890123456789", 19, Kind::dbl},
      {"12345678901234567890", 20, Kind::dbl},
      {"9999999999999999999", 19, Kind::dbl},
      {"0.000000000000000001", 20, Kind::single},
      {"0000000000000000000001", 22, Kind::single},
      {"123456789012.3456789", 20, Kind::dbl},
      {"1 2", 3, Kind::single},
      {"1 .5", 4, Kind::single},
      {"1.5 .3", 3, Kind::single},
      {"1.5 3", 5, Kind::single},
      {"12 E3", 2, Kind::single},
      {"12E3", 4, Kind::single},
      {"12d3", 4, Kind::dbl},
      {"1.2.3", 3, Kind::single},
      {"-0", 2, Kind::single},
      {"+.5", 3, Kind::single},
      {"5.", 2, Kind::single},
      {"-.0500", 6, Kind::single},
      {"   7   ", 4, Kind::single},
      {"5\t", 1, Kind::single},
      {"1234567", 7, Kind::single},
      {"12345670", 8, Kind::dbl},
      {"0.00012345678", 13, Kind::dbl},
      {"00000001234567", 14, Kind::single},
      {" 139.750000000", 14, Kind::dbl},
      {"-32768", 6, Kind::single},
      {"100000000", 9, Kind::dbl},
      {"0.0", 3, Kind::single},
  };
  for (const auto& c : cases) {
    const std::string text = c.text;
    const Scan s = scan_number(text);
    // The reference gets just the part that should be consumed, since it would read on past a
    // second point or a blank before an exponent.
    const RefScan ref = ref_scan(text.substr(0, c.length));
    ASSERT_TRUE(s.ok) << text;
    EXPECT_EQ(s.length, c.length) << text;
    EXPECT_EQ(s.kind, c.kind) << text;
    EXPECT_EQ(s.significant_digits, ref.significant) << text;
    EXPECT_TRUE(std::memcmp(&s.value, &ref.value, 10) == 0)
        << text << " gives " << static_cast<double>(s.value);
  }
}

}  // namespace
}  // namespace morlan::numtext
