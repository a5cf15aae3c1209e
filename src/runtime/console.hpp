// The text console: printed items with their separators, line input, field input with
// its retry, the wait for a key. Texts are Shift-JIS; conversion happens at the edge.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace morlan {

// What follows a printed item.
enum class Sep : int { line_end = 0, zone = 1, none = 2 };

// The item and separator rules shared by the console and output text files.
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
IntText int_text(std::int32_t v);

// Texts appended to a string through a cursor, whole blocks at a time: the string is grown
// once for the most a loop can put, and keeps what was put when the loop stops on a fault.
class BlockSink {
 public:
  BlockSink(std::string& out, std::size_t most) : out_(out), at_(out.size()) {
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

 private:
  std::string& out_;
  std::size_t at_;
};
}  // namespace items

// One variable of a field input.
using FieldTarget = std::variant<double*, float*, std::int16_t*, std::int32_t*, std::string*>;

namespace console {

// Sets up the edges: locale character type, terminal or not, signal handlers.
void start();

void print(std::string_view text, Sep sep = Sep::line_end);
void print_int(std::int32_t v, Sep sep = Sep::line_end);
void print_image(long double v, std::string_view image, Sep sep = Sep::line_end);
// A printing statement with no items: an empty line.
void new_line();

// Line input: the prompt, then the whole answer line. End of input ends the run (RunEnd{1}).
std::string line_input(std::string_view prompt);
// Field input of the given variables; asks again until the answer fits.
void field_input(std::string_view prompt, std::span<const FieldTarget> targets);
double input_double(std::string_view prompt);
std::int16_t input_int16(std::string_view prompt);
std::string input_text(std::string_view prompt);

// Writes raw Shift-JIS text (converted at the edge), for the reports.
void write(std::string_view text);
// Writes "\r\n任意のキーを押してください", waits for one key (raw mode on a terminal; one
// byte, or the end of input, from a pipe), then writes CR LF.
void wait_key();
// Leaves raw mode and flushes; safe to call more than once.
void finish();

// One attempt of field input on an answer line (no retry): false when it does not fit.
bool take_fields(std::string_view line, std::span<const FieldTarget> targets);

}  // namespace console
}  // namespace morlan
