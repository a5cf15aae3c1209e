#include "dem/records.hpp"

#include <charconv>

namespace morlan::dem {
namespace {

enum class Label { height, sea, none };

// The labels of the product: ground, surface, inland water, other, the sea and lake beds
// take their value; the sea takes the sea level; "no data" has none.
std::optional<Label> label_of(std::string_view l) {
  if (l == "地表面" || l == "表層面" || l == "内水面" || l == "その他" || l == "海水底面" ||
      l == "内水底面")
    return Label::height;
  if (l == "海水面") return Label::sea;
  if (l == "データなし") return Label::none;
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
  const std::optional<Label> label = label_of(r.substr(0, comma));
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
