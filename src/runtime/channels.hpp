// File channels: numbered, opened on a name with a mode, used, closed. Output text files
// get the closing byte 1A hex. Reads and writes are buffered; every channel is flushed and
// closed before any report, so nothing written is lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "runtime/items.hpp"
#include "runtime/number_format.hpp"

namespace morlan {

enum class Mode { input_text = 1, output_text = 2, binary_output = 9 };

// The system's error number for an operating-system reason (errno).
int error_for_errno(int err);
// A Shift-JIS file name as the file system sees it: backslashes become "/", the text goes
// through the edge conversion (a 5C byte inside a double-byte character stays put).
std::string native_name(std::string_view sjis_name);

class Channel {
 public:
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  virtual ~Channel();

  int number() const { return number_; }
  Mode mode() const { return mode_; }
  // The Shift-JIS name given to open.
  const std::string& name() const { return name_; }
  bool is_open() const { return fd_ >= 0; }
  // Closes (flushing; output text appends 1A). Closing a closed channel does nothing.
  void close();

 protected:
  Channel(int number, std::string_view name, Mode mode);
  static constexpr unsigned char kEndByte = 0x1A;  // the closing byte of a text file
  void require_open() const;                       // error 57
  virtual void finish_output() {}
  // Binds the channel to an opened file and takes its number in the table.
  void attach(int fd, std::string path);
  // Closes the handle and frees the number without flushing.
  void release() noexcept;
  // Closes as close() does; on a failure the handle is released all the same.
  void close_quietly() noexcept;

  int number_;
  Mode mode_;
  std::string name_;
  std::string path_;  // native full path
  int fd_ = -1;
  friend void close_all_channels() noexcept;
  friend void close_all();
  friend void delete_file(std::string_view name);
};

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

 private:
  friend class BatchedInput;
  friend class StretchReplay;
  // The stretches of known, in order and as many as one buffer holds, whose bytes are those
  // at the position: the position moves past them. Returns how many (0 for the first that
  // differs, is not known or does not fit).
  std::size_t take_stretches(std::span<const Stretch> known);
  friend void spare_buffer_for_later(std::vector<char>&& b) noexcept;
  static constexpr std::size_t kMaxItem = 32767;
  static constexpr std::size_t kInputBuffer = std::size_t{1} << 20;
  // Bytes after the buffer's capacity that may be read but are never data: the scanners
  // read numbers eight and sixteen bytes at a time.
  static constexpr std::size_t kPad = 32;

  bool fill();  // reads more into the buffer; false at end of file
  // Moves the unread bytes to the front of the buffer and reads after them.
  void refill();
  // Reads up to want bytes from pos on; fewer only at the end of the file.
  std::size_t read_at(char* dst, std::uint64_t pos, std::size_t want);
  std::size_t lines_end();  // the offset after the last LF in the buffer, 0 when none
  // A plain number at the position, lying in the buffer and closed as a numeric field is
  // closed; next gets the position after it.
  bool quick_number(plain::PlainNumber& num, std::size_t& next) const;
  std::uint64_t position() const { return buffer_pos_ + cursor_; }
  bool at_last_byte() const { return position() + 1 == size_; }
  int peek();  // the byte at the position, -1 at the end of the file
  void rewind_to(std::uint64_t pos);
  [[noreturn]] void fail(int number, std::uint64_t start);
  std::uint64_t begin_input();  // error 57, error 54 at the end; the start position
  // One field from the position on; a view into the buffer, or into scratch_ when the field
  // crossed the end of the buffer or held NULs. Valid until the next read.
  std::string_view take_field(bool numeric, std::uint64_t start);
  long double numeric_value(std::string_view field, int bits, std::uint64_t start);
  // A field read into a double or a single (F).
  template <class F>
  F real_field();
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
  std::unique_ptr<BatchedInput> batched_;  // made by the first batched read
};

class TextOutput : public Channel {
 public:
  // Creates a new file; error 64 when the name exists.
  TextOutput(int number, std::string_view name);
  ~TextOutput() override;

  void print(std::string_view text, Sep sep = Sep::line_end);
  void print_int(std::int32_t v, Sep sep = Sep::line_end);
  void print_image(long double v, const numtext::Image& image, Sep sep = Sep::line_end);
  // Appends already-built bytes (a whole record with its line end).
  void write_raw(std::string_view bytes);

 protected:
  void finish_output() override;

 private:
  void flush();
  std::string buffer_;
  std::string scratch_;
  std::uint16_t column_ = 0;
  bool ended_ = false;  // the closing 1A is in the buffer or on disk
};

class BinaryOutput : public Channel {
 public:
  BinaryOutput(int number, std::string_view name);
  ~BinaryOutput() override;
  void write(std::span<const std::uint8_t> bytes);
  void write_byte(std::uint8_t b);
  void write_i32(std::int32_t v);  // little-endian

 protected:
  void finish_output() override;

 private:
  void flush();
  std::string buffer_;
};

// Closes every open channel, 1 to 255 in order (a close without a channel list).
void close_all_channels() noexcept;
// Closes every open channel, raising the first error (used by the normal paths).
void close_all();
// Deletes a file: error 52 when it is open on a channel, 63 when it does not exist.
void delete_file(std::string_view name);
bool file_exists(std::string_view name);

}  // namespace morlan
