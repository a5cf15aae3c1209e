#include "dem/records.hpp"

#include <charconv>

namespace morlan::dem {
namespace {

enum class Label { height, sea, none };

// The labels of the product: ground, surface, inland water, other, the sea and lake beds
// take their value; the sea takes the sea level; "no data" has none.
struct Known {
  std::string_view text;
  Label label;
};
constexpr Known utf8_labels[] = {
    {"地表面", Label::height}, {"表層面", Label::height}, {"内水面", Label::height},
    {"その他", Label::height}, {"海水底面", Label::height}, {"内水底面", Label::height},
    {"海水面", Label::sea},    {"データなし", Label::none},
};
// The same in Shift_JIS.
constexpr Known sjis_labels[] = {
    {"\x92\x6e\x95\x5c\x96\xca", Label::height},
    {"\x95\x5c\x91\x77\x96\xca", Label::height},
    {"\x93\xe0\x90\x85\x96\xca", Label::height},
    {"\x82\xbb\x82\xcc\x91\xbc", Label::height},
    {"\x8a\x43\x90\x85\x92\xea\x96\xca", Label::height},
    {"\x93\xe0\x90\x85\x92\xea\x96\xca", Label::height},
    {"\x8a\x43\x90\x85\x96\xca", Label::sea},
    {"\x83\x66\x81\x5b\x83\x5e\x82\xc8\x82\xb5", Label::none},
};

std::optional<Label> label_of(std::string_view l, bool shift_jis) {
  for (const Known& k : utf8_labels)
    if (l == k.text) return k.label;
  if (shift_jis)
    for (const Known& k : sjis_labels)
      if (l == k.text) return k.label;
  return std::nullopt;
}

// Far more than a label and a height take.
constexpr std::size_t longest_record = 256;

bool blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Metres: an optional minus, digits, and an optional point with digits after it ("-9999."
// included).
std::optional<float> metres(std::string_view v) {
  auto digit = [&](std::size_t i) { return i < v.size() && v[i] >= '0' && v[i] <= '9'; };
  std::size_t i = v.empty() || v[0] != '-' ? 0 : 1;
  const std::size_t whole = i;
  while (digit(i)) ++i;
  if (i == whole) return std::nullopt;
  std::size_t number_end = i;
  if (i < v.size() && v[i] == '.') {
    const std::size_t fraction = ++i;
    while (digit(i)) ++i;
    if (i > fraction) number_end = i;
  }
  if (i != v.size()) return std::nullopt;
  // Up to two decimals and seven digits, as the product prints them: the whole hundredths
  // over 100 in double precision, which rounds to the float nearest the decimal (a decimal of
  // hundredths is never a float's midpoint, nor within a double's error of one).
  const std::size_t digits = number_end - whole;
  const std::size_t point = v.find('.', whole);
  const std::size_t decimals = point == std::string_view::npos || point >= number_end ? 0 : number_end - point - 1;
  if (decimals <= 2 && digits - (decimals ? decimals + 1 : 0) <= 7) {
    long long hundredths = 0;
    for (std::size_t k = whole; k < number_end; ++k)
      if (v[k] != '.') hundredths = hundredths * 10 + (v[k] - '0');
    for (std::size_t k = decimals; k < 2; ++k) hundredths *= 10;
    const double d = static_cast<double>(hundredths) / 100.0;
    return static_cast<float>(whole == 1 ? -d : d);
  }
  float f = 0;
  const auto [p, ec] = std::from_chars(v.data(), v.data() + number_end, f);
  if (ec != std::errc() || p != v.data() + number_end) return std::nullopt;
  return f;
}

std::string shown(std::string_view r) {
  std::size_t most = 40;
  // Cut between characters, not inside one.
  while (most < r.size() && most > 0 && (static_cast<unsigned char>(r[most]) & 0xC0) == 0x80) --most;
  std::string s(1, '"');
  s.append(r.substr(0, most));
  s.append(r.size() > most ? "...\"" : "\"");
  return s;
}

}  // namespace

bool RecordScanner::record(std::string_view r) {
  if (heights_.size() >= capacity_) {
    why_ = "more records than the grid's " + std::to_string(capacity_) + " cells";
    return false;
  }
  const std::size_t comma = r.find(',');
  if (comma == std::string_view::npos) {
    why_ = "record " + std::to_string(heights_.size() + 1) + " " + shown(r) + " is not label,value";
    return false;
  }
  const std::optional<Label> label = label_of(r.substr(0, comma), shift_jis_);
  if (!label) {
    why_ = "record " + std::to_string(heights_.size() + 1) + " " + shown(r) + " has an unknown label";
    return false;
  }
  const std::optional<float> v = metres(r.substr(comma + 1));
  if (!v) {
    why_ = "record " + std::to_string(heights_.size() + 1) + " " + shown(r) +
           " has no height in metres";
    return false;
  }
  float h = *v;
  if (*label == Label::sea) {
    h = sea_level_ ? *sea_level_ : no_height;
  } else if (*label == Label::none || h == -9999.0f) {
    h = no_height;
  }
  heights_.push_back(h);
  return true;
}

bool RecordScanner::take(std::string_view text) {
  std::size_t i = 0;
  if (!carry_.empty()) {
    // The rest of the record cut at the end of the last piece.
    while (i < text.size() && !blank(text[i])) ++i;
    carry_.append(text.substr(0, i));
    if (i == text.size()) {
      if (carry_.size() <= longest_record) return true;
      why_ = "record " + std::to_string(heights_.size() + 1) + " " + shown(carry_) +
             " is longer than any record of the product";
      return false;
    }
    if (!record(carry_)) return false;
    carry_.clear();
  }
  while (true) {
    while (i < text.size() && blank(text[i])) ++i;
    if (i == text.size()) return true;
    const std::size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    if (i == text.size()) {
      carry_.assign(text.substr(start));
      return true;
    }
    if (!record(text.substr(start, i - start))) return false;
  }
}

bool RecordScanner::finish() {
  if (carry_.empty()) return true;
  const bool ok = record(carry_);
  carry_.clear();
  return ok;
}

}  // namespace morlan::dem
