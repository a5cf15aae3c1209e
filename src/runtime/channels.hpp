// File channels: numbered, opened on a name with a mode, used, closed. Output text files
// get the closing byte 1A hex. Reads and writes are buffered; every channel is flushed and
// closed before any report, so nothing written is lost. Here: the channel table, the
// file-system layer and the output channels; input text channels are text_input.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/file_identity.hpp"
#include "runtime/items.hpp"
#include "runtime/number_format.hpp"

namespace morlan {

enum class Mode { input_text = 1, output_text = 2, binary_output = 9 };

// The system's error number for an operating-system reason (errno).
int error_for_errno(int err);
// A Shift-JIS file name as the file system sees it: backslashes become "/", the text goes
// through the edge conversion (a 5C byte inside a double-byte character stays put).
std::string native_name(std::string_view sjis_name);
// Opens an existing file to read; a name not found exactly is looked up without regard to
// case. What is no file to read (a folder, a pipe, a socket) is refused with its error.
// Returns the descriptor; path gets the native full path, length the file's length.
int open_to_read(std::string_view name, std::string& path, std::uint64_t& length);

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
  // The file as it stood when this channel last closed it, after its last byte; not known
  // before that.
  const FileIdentity& closed_identity() const { return closed_identity_; }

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
  FileIdentity closed_identity_;
  friend void close_all_channels() noexcept;
  friend void close_all();
  friend void delete_file(std::string_view name);
};

// An output channel: a new file and the buffer of what is written to it, written out a
// buffer's worth at a time and at the close.
class BufferedOutput : public Channel {
 public:
  ~BufferedOutput() override;

 protected:
  // Creates a new file; error 64 when the name exists.
  BufferedOutput(int number, std::string_view name, Mode mode);
  void finish_output() override;  // writes the buffer out
  void flush();
  void flush_when_full();
  std::string buffer_;
};

class TextOutput : public BufferedOutput {
 public:
  // Creates a new file; error 64 when the name exists.
  TextOutput(int number, std::string_view name) : BufferedOutput(number, name, Mode::output_text) {}
  ~TextOutput() override;

  void print(std::string_view text, Sep sep = Sep::line_end);
  void print_int(std::int32_t v, Sep sep = Sep::line_end);
  void print_image(long double v, const numtext::Image& image, Sep sep = Sep::line_end);
  // Appends already-built bytes (a whole record with its line end).
  void write_raw(std::string_view bytes);

 protected:
  void finish_output() override;  // the closing 1A, then the buffer

 private:
  std::string scratch_;
  std::uint16_t column_ = 0;
  bool ended_ = false;  // the closing 1A is in the buffer or on disk
};

class BinaryOutput : public BufferedOutput {
 public:
  // Creates a new file; error 64 when the name exists.
  BinaryOutput(int number, std::string_view name)
      : BufferedOutput(number, name, Mode::binary_output) {}
  void write(std::span<const std::uint8_t> bytes);
  void write_byte(std::uint8_t b);
  void write_i32(std::int32_t v);  // little-endian
};

// Closes every open channel, 1 to 255 in order (a close without a channel list).
void close_all_channels() noexcept;
// Closes every open channel, raising the first error (used by the normal paths).
void close_all();
// Deletes a file: error 52 when it is open on a channel, 63 when it does not exist.
void delete_file(std::string_view name);

}  // namespace morlan
