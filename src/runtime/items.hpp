// The print items of the console and of output text files: the separator after an item, how
// an item and its separator are appended, the texts of printed integers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace morlan {

// What follows a printed item.
enum class Sep : int { line_end = 0, zone = 1, none = 2 };

namespace items {
// Appends text and its separator; column counts bytes since the last line end. TABs are
// expanded only on the console; width 0 means no wrapping.
void append(std::string& out, std::uint16_t& column, std::string_view text, Sep sep,
            bool expand_tabs, std::uint16_t width);
// The text of a printed integer: free format and one trailing blank (" 5 ", "-12 ").
void append_int(std::string& out, std::int32_t v);

// The text of a printed integer in a block of 16 bytes, for records of many small integers:
// the texts of 0 .. 2200 (every bin, grey level and cell index) are made once.
struct IntText {
  char bytes[15];
  std::uint8_t size;
};
namespace detail {
inline constexpr std::int32_t table_most = 2200;
// Blank, digits, blank.
constexpr IntText small_int_text(std::int32_t n) {
  IntText t{};
  char digits[10] = {};
  int k = 0;
  do {
    digits[k++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  std::uint8_t i = 0;
  t.bytes[i++] = ' ';
  while (k > 0) t.bytes[i++] = digits[--k];
  t.bytes[i++] = ' ';
  t.size = i;
  return t;
}
struct IntTexts {
  IntText of[table_most + 1];
  constexpr IntTexts() : of{} {
    for (std::int32_t n = 0; n <= table_most; ++n) of[n] = small_int_text(n);
  }
};
// Made by the compiler: no guard to pass on each call of the record writers' loops.
inline constexpr IntTexts int_texts{};
IntText int_text_made(std::int32_t v);
}  // namespace detail
inline IntText int_text(std::int32_t v) {
  return v >= 0 && v <= detail::table_most ? detail::int_texts.of[v] : detail::int_text_made(v);
}

// A text built in place: it grows without clearing the bytes it grows by, which a sink
// writes at once (a string would fill them first).
class TextBlock {
 public:
  std::size_t size() const { return size_; }
  char* data() { return bytes_.get(); }
  const char* data() const { return bytes_.get(); }
  void clear() { size_ = 0; }
  // The bytes beyond the old size are not set.
  void resize(std::size_t n) {
    if (n > capacity_) {
      const std::size_t capacity = std::max(n, 2 * capacity_);
      std::unique_ptr<char[]> bytes(new char[capacity]);
      if (size_ > 0) std::memcpy(bytes.get(), bytes_.get(), size_);
      bytes_ = std::move(bytes);
      capacity_ = capacity;
    }
    size_ = n;
  }
  operator std::string_view() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0, capacity_ = 0;
};

// Texts appended to a text block through a cursor, whole blocks at a time: the block is grown
// once for the most a loop can put, and keeps what was put when the loop stops on a fault.
class BlockSink {
 public:
  BlockSink(TextBlock& out, std::size_t most) : out_(out), at_(out.size()) {
    out_.resize(at_ + most);
  }
  BlockSink(const BlockSink&) = delete;
  BlockSink& operator=(const BlockSink&) = delete;
  ~BlockSink() { out_.resize(at_); }
  // The most that n lines of one printed integer each can take, with the block's slack.
  static std::size_t int_lines(std::size_t n) { return 14 * n + sizeof(IntText); }
  // All 16 bytes are copied; the cursor moves on by the text's size.
  void put(const IntText& t) {
    std::memcpy(out_.data() + at_, t.bytes, sizeof t);
    at_ += t.size;
  }
  void put_line_end() {
    std::memcpy(out_.data() + at_, "\r\n", 2);
    at_ += 2;
  }
  // Room for n bytes at the cursor, the string grown when the most given was too little;
  // advance moves the cursor past what was put there.
  char* room(std::size_t n) {
    if (out_.size() - at_ < n) out_.resize(std::max(2 * out_.size(), at_ + n));
    return out_.data() + at_;
  }
  void advance(std::size_t n) { at_ += n; }
  void put_text(std::string_view t) {
    std::memcpy(room(t.size()), t.data(), t.size());
    at_ += t.size();
  }

 private:
  TextBlock& out_;
  std::size_t at_;
};
}  // namespace items

}  // namespace morlan
