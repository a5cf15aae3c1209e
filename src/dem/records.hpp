// The records of an elevation sheet's tuple list: "label,value" separated by blanks and line
// ends, scanned strictly: a record that is not a known label, a comma and a decimal number is
// damage, never a zero.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morlan::dem {

// What the records give a cell without a height.
inline constexpr float no_height = NAN;

class RecordScanner {
 public:
  // At most capacity records; the sea takes sea_level, or no height without one. A Shift_JIS
  // document's records come in its own bytes as well as in UTF-8 (through the parser).
  RecordScanner(std::size_t capacity, std::optional<float> sea_level, bool shift_jis = false)
      : capacity_(capacity), sea_level_(sea_level), shift_jis_(shift_jis) {
    heights_.reserve(capacity);
  }
  // The text in pieces as the parser hands it on; a record may be cut between two. False,
  // with why() set, at the first damage.
  bool take(std::string_view text);
  // The end of the list.
  bool finish();
  const std::string& why() const { return why_; }
  std::vector<float>& heights() { return heights_; }

 private:
  bool record(std::string_view r);
  std::size_t capacity_;
  std::optional<float> sea_level_;
  bool shift_jis_;
  std::vector<float> heights_;
  std::string carry_;  // a record cut at the end of the last piece
  std::string why_;
};

}  // namespace morlan::dem
