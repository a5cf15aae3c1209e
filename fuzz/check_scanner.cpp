/*
 * Checks the number scanners and the console's field reader on arbitrary bytes by comparing them
 * with small models written out here. check_scanner runs the checks in turn and returns the first
 * failure text; an empty text means that everything held. For decimals, plain_decimal_prefix
 * splits the text into parts, expected_value rebuilds them in a form strtold reads, and
 * check_decimal compares that result with the scanner's. The same input bytes are used again to
 * make one well-formed decimal and to drive one field-reading attempt, so that input which is no
 * number still reaches those paths.
 */
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checks_common.hpp"
#include "fuzz_harness.hpp"
#include "runtime/console.hpp"
#include "runtime/frame.hpp"
#include "runtime/numtext.hpp"
#include "runtime/plain_scan.hpp"
#include "runtime/value_rules.hpp"

namespace morlan::fuzz {
namespace {

using namespace detail;
using plain::is_digit;

// ---- Scanner ----

// A decimal in the plainest form strtold and the scanner agree on: sign, digits with at most
// one point, an exponent with E/e/D/d, sign and digits; no blanks anywhere.
struct PlainDecimal {
  std::size_t length = 0;  // bytes of the text
  bool negative = false;
  std::string digits;  // mantissa digits without the point
  // How many of the digits stand before the point, leading zeros included: "012.5" has digits
  // "0125" and int_digits 3.
  std::size_t int_digits = 0;
  long exponent = 0;  // the written exponent, 0 without one
  bool has_exponent = false;
};

// Takes the longest plain decimal at the start of t and ignores what follows. Without a single
// mantissa digit, as in "+." or "e5", there is no result.
std::optional<PlainDecimal> plain_decimal_prefix(std::string_view t) {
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
    // Looks ahead with j and commits only when the exponent is complete, so "12e+x" keeps length 2
    // and is checked as "12".
    std::size_t j = i + 1;
    bool neg = false;
    if (j < t.size() && (t[j] == '+' || t[j] == '-')) neg = t[j++] == '-';
    const std::size_t from = j;
    // At most four digits are read, which keeps e at 9999 or less. If a fifth digit follows, the
    // whole exponent is left out: "1e12345" gives length 1.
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

// Works out value, digit count and scale from the split text alone. For "0.00123" the digits are
// "000123", int_digits is 1 and first is 3, so significant is 3 and scientific is 1 - 3 - 1 + 0 =
// -3. Trailing zeros count as significant, so "1.50" has three. A mantissa of zeros only keeps 0
// for both.
Expected expected_value(const PlainDecimal& d) {
  std::string text = d.negative ? "-" : "";
  std::size_t first = d.digits.find_first_not_of('0');
  Expected e;
  std::string kept = d.digits;
  if (first != std::string::npos) {
    e.significant = static_cast<int>(d.digits.size() - first);
    // Digits past the 28th are overwritten, not cut off, because those before the point still
    // carry place value.
    for (std::size_t i = first + 28; i < kept.size(); ++i) kept[i] = '0';
    e.scientific = static_cast<long>(d.int_digits) - static_cast<long>(first) - 1 + d.exponent;
  }
  text += kept.substr(0, d.int_digits);
  // The text is put together so that it has a digit on both sides of the point and the letter e,
  // since strtold does not know D: ".5D3" becomes "0.50e3".
  if (d.int_digits == 0) text += "0";
  text += ".";
  text += kept.substr(d.int_digits);
  text += "0e";
  text += std::to_string(d.exponent);
  e.value = std::strtold(text.c_str(), nullptr);
  return e;
}

// The text must be exactly the bytes that d describes, because the scanner has to take all of
// them.
std::string check_decimal(std::string_view text, const PlainDecimal& d) {
  const numtext::Scan s = numtext::scan_number(text);
  const Expected e = expected_value(d);
  // Outside these bounds the scanner may refuse the number, and that passes. If it accepts one, as
  // with "1e500", the length, value and digit count are still compared.
  const bool moderate = std::labs(d.exponent) <= 400 && std::labs(e.scientific) <= 400;
  if (!s.ok) {
    if (moderate) return "scan_number refused the plain decimal \"" + hex_of(text) + "\"";
    return {};
  }
  if (s.length != text.size())
    return "scan_number took " + std::to_string(s.length) + " bytes of the plain decimal \"" +
           hex_of(text) + "\"";
  // Comparing bits makes a last-place rounding difference count, and also a lost sign on zero,
  // which == would let through.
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
std::string synthesized_decimal(std::string_view in) {
  // Two bytes steer the form and at least one more is needed for a digit; the empty result tells
  // the caller to skip this check.
  if (in.size() < 3) return {};
  const auto b0 = static_cast<unsigned char>(in[0]);
  const auto b1 = static_cast<unsigned char>(in[1]);
  // Up to 40 digits, so that some numbers run past the 28 that expected_value keeps.
  const std::string_view body = in.substr(2, 40);
  std::string digits;
  for (char c : body) digits.push_back(static_cast<char>('0' + static_cast<unsigned char>(c) % 10));
  // The point can fall before the first digit, after the last or anywhere between. Bytes 0x81,
  // 0x00, '1', '2' give the digits "90" (49 and 50 modulo 10), the point at 129 % 3 = 0 and a
  // minus sign: "-.90".
  const std::size_t point = b0 % (digits.size() + 1);
  std::string text = (b0 & 0x80) ? "-" : "";
  text += digits.substr(0, point);
  text += ".";
  text += digits.substr(point);
  if (b1 & 0x80) {
    static const char letters[] = "EeDd";
    // Bit 7 says that there is an exponent, bits 5 and 6 choose the letter and the low five bits
    // the size: 0xA2 gives "e-174".
    text.push_back(letters[(b1 >> 5) & 3]);
    // With at most 40 digits the leading digit's exponent stays within -240 and 242, inside the
    // bound of 400 in check_decimal, so a refusal of a made number is always reported.
    const int e = static_cast<int>(b1 & 0x1F) * 13 - 200;  // -200..203
    text += std::to_string(e);
  }
  return text;
}

// Reads the text a second time by simple rules and compares length, overflow flag and value. An
// ampersand with any ASCII letter is accepted; H or h means hexadecimal and every other letter
// octal, so "&Q17" is 15. No digits at all is fine too: "&H" has length 2 and value 0.
std::string check_radix(std::string_view t) {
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
    // The first character that is no digit of the base ends the number: "&O18" stops at the 8 with
    // length 3.
    if (d < 0) break;
    // After an overflow v stays as it is, but the loop goes on, because the length must still
    // cover the remaining digits. Before each step v fits 32 bits, so the product cannot wrap in
    // 64.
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

// Tests what must hold for any text without knowing the right value: bounds, a finite result, the
// kind, and that the taken bytes scan alike on their own.
std::string check_scan_properties(std::string_view t) {
  const numtext::Scan s = numtext::scan_number(t);
  if (s.length > t.size()) return "scan_number length beyond the text \"" + hex_of(t) + "\"";
  if (!s.ok) return {};
  if (!std::isfinite(s.value)) return "scan_number gave a value that is not finite";
  if (s.length == 0) return "scan_number ok with no bytes taken";
  if (s.significant_digits < 0) return "negative significant digit count";
  using numtext::ExponentLetter;
  using numtext::Kind;
  // A letter decides before the digit count does. Without one, "1234567" is single and "12345678"
  // is double.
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

std::string check_take_fields(std::string_view in) {
  // The first byte chooses how many variables there are and of which types; the rest is the line
  // typed in.
  if (in.empty()) return {};
  const auto b0 = static_cast<unsigned char>(in[0]);
  const std::string_view line = in.substr(1);
  const int count = 1 + (b0 >> 6);
  // The low six bits are read as base-5 digits. For 0xC7 the count is 4 and the low bits are 7,
  // giving kinds 2, 1, 0 and 3: int16, float, double and int32.
  int kinds[4];
  kinds[0] = (b0 & 63) % 5;
  kinds[1] = (b0 & 63) / 5 % 5;
  kinds[2] = (b0 & 63) / 25 % 5;
  kinds[3] = (kinds[0] + kinds[1]) % 5;
  // Field i uses slot i of the array for its type. The targets are built from the addresses of
  // these slots, so the arrays have to outlive the call.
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
    // Starts with one empty piece, so an empty line is one empty field and "a,b:" is three, the
    // last one empty.
    std::vector<std::string> pieces(1);
    for (char c : line) {
      if (c == ',' || c == ':')
        pieces.emplace_back();
      else
        pieces.back().push_back(c);
    }
    // Too few and too many pieces must both be refused.
    const bool fits = pieces.size() == static_cast<std::size_t>(count);
    if (ok != fits)
      return "take_fields on \"" + hex_of(line) + "\" with " + std::to_string(count) +
             " texts: " + (ok ? "accepted" : "refused");
    if (ok) {
      for (int i = 0; i < count; ++i) {
        std::string& p = pieces[static_cast<std::size_t>(i)];
        const std::size_t a = p.find_first_not_of(' ');
        // A piece of blanks only becomes empty; it is handled apart because substr throws when it
        // starts at npos. Only spaces are trimmed, so a tab stays part of the text.
        p = a == std::string::npos ? std::string() : p.substr(a, p.find_last_not_of(' ') - a + 1);
        if (s[i] != p)
          return "take_fields text " + std::to_string(i) + " is \"" + hex_of(s[i]) + "\"";
      }
    }
  }
  return {};
}

}  // namespace

// numtext::scan_number and scan_radix on the input, plain decimals against the C library,
// and one field input attempt of the console on it.
std::string check_scanner(std::string_view in) {
  if (auto f = check_scan_properties(in); !f.empty()) return f;
  if (auto f = check_radix(in); !f.empty()) return f;
  if (auto d = plain_decimal_prefix(in)) {
    // Longer mantissas skip the comparison with strtold, though check_scan_properties has already
    // seen them.
    if (d->digits.size() <= 60) {
      if (auto f = check_decimal(in.substr(0, d->length), *d); !f.empty()) return f;
    }
  }
  const std::string made = synthesized_decimal(in);
  if (!made.empty()) {
    if (auto f = check_scan_properties(made); !f.empty()) return f;
    // A made decimal parses to its end, so it is passed on uncut, unlike the prefix of the raw
    // input above.
    if (auto d = plain_decimal_prefix(made)) {
      if (auto f = check_decimal(made, *d); !f.empty()) return f;
    }
  }
  return check_take_fields(in);
}

}  // namespace morlan::fuzz
