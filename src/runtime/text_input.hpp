// Input text channels: an existing file opened to read through one buffer, the field and line
// input rules over it (text_input.cpp), the batched reads that give the same many at a time
// (batched_input.cpp), and the buffer itself, open to readers that work on its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "runtime/channels.hpp"
#include "runtime/file_identity.hpp"

namespace morlan {

class BatchedInput;
struct Stretch;
namespace detail {
struct StopSet;
}
namespace plain {
struct PlainNumber;
}

// What a take_lines reader is handed: take(begin, end) returns how many of the bytes it took.
// A reference to the caller's callable, valid for the call it is passed to.
class LineTaker {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, LineTaker>)
      LineTaker(F&& f)  // implicit: made from the lambda written where take_lines is called
      : callable_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* c, const char* b, const char* e) -> std::size_t {
          return (*static_cast<std::remove_reference_t<F>*>(c))(b, e);
        }) {}
  std::size_t operator()(const char* begin, const char* end) const {
    return call_(callable_, begin, end);
  }

 private:
  void* callable_;
  std::size_t (*call_)(void*, const char*, const char*);
};

class TextInput : public Channel {
 public:
  // Opens an existing file; a name not found exactly is looked up without regard to case.
  TextInput(int number, std::string_view name);
  ~TextInput() override;

  bool eof();
  std::uint64_t length() const { return size_; }
  // The file as it stands now (file_identity.hpp).
  FileIdentity identity() const { return fd_ >= 0 ? identity_of(fd_) : FileIdentity{}; }

  // ---- Field and line input (text_input.cpp): the rules every other read must equal ----

  // Line input (CR ends a line, LF after it taken; NULs dropped; error 54 at end, 15 over 32767).
  void line(std::string& out);
  std::string line();
  // Field input of one variable each (error 54 at end, 58 no number, 15 too long).
  double field_double();
  float field_single();
  std::int16_t field_int16();
  std::int32_t field_int32();
  std::string field_text();

  // ---- Batched input (batched_input.cpp): the same reads, many at a time ----

  // Reads records of fields_per_record fields while the file is not at its end and out has
  // room, exactly as
  //   while (n < out.size() / fields_per_record && !eof()) for each field: out[i++] = field_T();
  // would: the same values, the same position afterwards. Returns the number of records read.
  // A field that would raise an error ends the batch before its record; the error is raised
  // by the next call (the caller handles the good records first, so nothing is lost).
  // The first unused_fields fields of each record are read and checked as field input
  // reads them, but their places in out hold no meaningful value.
  std::size_t records(std::span<double> out, std::size_t fields_per_record,
                      std::size_t unused_fields = 0);
  std::size_t records(std::span<std::int16_t> out, std::size_t fields_per_record);
  // The lines repeated line() would read, up to max of them and at least one while the file
  // is not at its end; fewer where the lines in the buffer run out. The views stay valid
  // until the next read from this channel. Errors as above.
  std::size_t lines(std::vector<std::string_view>& out, std::size_t max);
  // For a reader that recognises a shape of lines itself: take(begin, end) looks at the
  // bytes from the position to the last LF in the buffer (topped up as batched input tops
  // it up) and returns how many of them it took; the position moves past them. Returns that
  // number, 0 when take took none or the buffer holds no LF after the position.
  std::size_t take_lines(LineTaker take);
  // While log is set, every records() call appends the stretches it read to it, in order
  // (stretch_log.hpp).
  void log_stretches(std::vector<Stretch>* log);
  // For a take_lines reader: what it took goes into the log, if one is set.
  bool logging() const;
  void log_taken(const Stretch& s);
  // For a later reading of logged stretches (StretchReplay): the stretches of known, in
  // order and as many as one buffer holds, whose bytes are those at the position; the
  // position moves past them. Returns how many (0 for the first that differs, is not known
  // or does not fit).
  std::size_t take_stretches(std::span<const Stretch> known);

  // ---- The read buffer, for readers that work on its bytes ----
  //
  // The buffer holds buffered() bytes of the file from buffer_offset() on, at buffer(); the
  // position is cursor() bytes into it. The kPad bytes after them may be read and are never
  // data: the scanners read numbers eight and sixteen bytes at a time. A reader that takes
  // bytes moves the position past them with set_cursor. Pointers into the buffer stay valid
  // until the next refill(), widen_buffer() or read.

  // The longest line or field, in bytes.
  static constexpr std::size_t kMaxItem = 32767;
  static constexpr std::size_t kPad = 32;

  const char* buffer() const { return buffer_.data(); }
  std::size_t buffered() const { return end_; }
  std::size_t cursor() const { return cursor_; }
  std::size_t unread() const { return end_ - cursor_; }
  std::uint64_t buffer_offset() const { return buffer_pos_; }
  // The most bytes the buffer takes.
  std::size_t capacity() const { return capacity_; }
  // Nothing of the file lies after the buffer.
  bool buffer_reaches_end() const { return buffer_pos_ + end_ >= size_; }
  std::uint64_t position() const { return buffer_pos_ + cursor_; }
  // Moves the position within the buffer, to at most buffered().
  void set_cursor(std::size_t cursor) { cursor_ = cursor; }
  // Moves the position to a file offset; the buffer is read anew when it does not hold it.
  void rewind_to(std::uint64_t pos);
  // Moves the unread bytes to the front of the buffer and reads after them.
  void refill();
  // The offset after the last LF in the buffer, 0 when there is none.
  std::size_t lines_end();
  // Lets the buffer take up to capacity bytes (no more than the file's length). Without the
  // memory for it the buffer stays as it is: it serves as well, only with more reads.
  void widen_buffer(std::size_t capacity);
  using Channel::require_open;  // error 57 on a closed channel

 private:
  bool fill();  // reads more into the buffer; false at end of file
  // Reads up to want bytes from pos on; fewer only at the end of the file.
  std::size_t read_at(char* dst, std::uint64_t pos, std::size_t want);
  // A plain number at the position, lying in the buffer and closed as a numeric field is
  // closed; next gets the position after it.
  bool quick_number(plain::PlainNumber& num, std::size_t& next) const;
  bool at_last_byte() const { return position() + 1 == size_; }
  int peek();  // the byte at the position, -1 at the end of the file
  [[noreturn]] void fail(int number, std::uint64_t start);
  std::uint64_t begin_input();  // error 57, error 54 at the end; the start position
  // One field from the position on; a view into the buffer, or into scratch_ when the field
  // crossed the end of the buffer or held NULs. Valid until the next read.
  std::string_view take_field(bool numeric, std::uint64_t start);
  long double numeric_value(std::string_view field, int bits, std::uint64_t start);
  // A field read into a double or a single (F).
  template <class F>
  F real_field();
  // A field read into a 16-bit or a 32-bit integer (I).
  template <class I>
  I integer_field();
  // The field being collected: buffer_[view_begin_, view_begin_ + view_len_) or scratch_.
  void start_field();
  void keep(std::size_t from, std::size_t n);
  bool next_buffer();
  int next();
  int run(const detail::StopSet& stops);
  std::size_t field_length() const { return copying_ ? scratch_.size() : view_len_; }
  void take_line_feed();
  void skip_to_separator(bool any_byte);
  BatchedInput& batched();

  std::uint64_t size_ = 0;
  std::uint64_t buffer_pos_ = 0;  // file offset of buffer_[0]
  std::vector<char> buffer_;      // capacity_ bytes of data and kPad more
  std::size_t capacity_ = 0;      // bytes a read may put into buffer_
  std::size_t end_ = 0;           // valid bytes in buffer_
  std::size_t cursor_ = 0;
  std::size_t lines_end_ = 0;
  bool lines_end_known_ = false;
  std::string scratch_;
  std::size_t view_begin_ = 0;
  std::size_t view_len_ = 0;
  bool copying_ = false;
  // What the batched reads keep between calls, made by the first of them; it is freed where
  // it is known (batched_input.cpp).
  struct FreeBatched {
    void operator()(BatchedInput* b) const noexcept;
  };
  std::unique_ptr<BatchedInput, FreeBatched> batched_;
};

}  // namespace morlan
