#include "runtime/channels.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <utility>

#include "runtime/codepage.hpp"
#include "runtime/frame.hpp"
#include "runtime/values.hpp"

namespace morlan {
namespace {

constexpr std::size_t kMaxName = 260;
constexpr std::size_t kMaxItem = 32767;
constexpr std::size_t kInputBuffer = std::size_t{1} << 20;
constexpr std::size_t kOutputBuffer = std::size_t{1} << 20;
constexpr unsigned char kEndByte = 0x1A;
constexpr int kTooLong = -2;

// Channel numbers 1..255; slot 0 stays empty.
std::array<Channel*, 256> table{};

bool is_trail_byte(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string full_path(const std::string& native) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(native, ec);
  if (ec) return native;
  return p.lexically_normal().string();
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// The discs are mastered with upper-case names while the program asks for lower case: every
// component that does not exist as written is matched without regard to ASCII letter case.
// An exact match wins; among several others the smallest name, so the choice is stable.
std::optional<std::string> find_ignoring_case(const std::string& path) {
  std::string result = (!path.empty() && path[0] == '/') ? "/" : "";
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    const std::string_view comp(path.data() + i, j - i);
    i = j + 1;
    if (comp.empty()) continue;
    std::string candidate = join(result, comp);
    struct stat st;
    if (comp == "." || comp == ".." || ::lstat(candidate.c_str(), &st) == 0) {
      result = std::move(candidate);
      continue;
    }
    DIR* d = ::opendir(result.empty() ? "." : result.c_str());
    if (d == nullptr) return std::nullopt;
    std::optional<std::string> best;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view entry(e->d_name);
      if (equal_ignoring_case(entry, comp) && (!best || entry < *best)) best = std::string(entry);
    }
    ::closedir(d);
    if (!best) return std::nullopt;
    result = join(result, *best);
  }
  return result;
}

// Writes the whole buffer; on a failure the bytes already written leave the buffer, so a
// later attempt does not repeat them.
void write_all(int fd, std::string& buffer, std::string_view name) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      buffer.erase(0, done);
      raise_file_error(error_for_errno(err), name);
    }
    done += static_cast<std::size_t>(n);
  }
  buffer.clear();
}

int create_new(std::string_view name, std::string& path) {
  const std::string native = native_name(name);
  const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) raise_file_error(error_for_errno(errno), name);
  path = full_path(native);
  return fd;
}

void reserve_or_raise(std::string& buffer, std::size_t n, std::string_view name) {
  try {
    buffer.reserve(n);
  } catch (const std::bad_alloc&) {
    raise_file_error(7, name);
  }
}

// Stop bytes of the field scanner: plain text, numeric, quoted.
struct StopTables {
  bool text[256] = {};
  bool number[256] = {};
  bool quoted[256] = {};
  constexpr StopTables() {
    for (unsigned char c : {',', ':', '\r', '\0', '\x1a'}) text[c] = number[c] = true;
    number[static_cast<unsigned char>(' ')] = true;
    for (unsigned char c : {'"', '\0', '\x1a'}) quoted[c] = true;
  }
};
constexpr StopTables stops;

// Nearest integer, halves to even; exact for the magnitudes that fit 32 bits.
long double round_half_even(long double v) {
  long double r = std::floor(v);
  const long double d = v - r;
  if (d > 0.5L || (d == 0.5L && std::fmod(r, 2.0L) != 0)) r += 1;
  return r;
}

}  // namespace

int error_for_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return 63;
    case EEXIST:
      return 64;
    case EACCES:
    case EPERM:
      return 75;
    case ENOSPC:
    case EDQUOT:
      return 67;
    case EROFS:
      return 73;
    case EMFILE:
    case ENFILE:
      return 66;
    case EISDIR:
    case ENAMETOOLONG:
      return 55;
    case ENOMEM:
      return 7;
    case EIO:
      return 54;
    case ENXIO:
    case ENODEV:
      return 72;
    case EINVAL:
      return 5;
    case ENOTSUP:
      return 28;
    default:
      return 27;
  }
}

std::string native_name(std::string_view sjis_name) {
  std::string out;
  out.reserve(sjis_name.size());
  for (std::size_t i = 0; i < sjis_name.size(); ++i) {
    const auto c = static_cast<unsigned char>(sjis_name[i]);
    if (codepage::is_lead_byte(c) && i + 1 < sjis_name.size() &&
        is_trail_byte(static_cast<unsigned char>(sjis_name[i + 1]))) {
      out.push_back(sjis_name[i]);
      out.push_back(sjis_name[++i]);
    } else {
      out.push_back(c == 0x5C ? '/' : sjis_name[i]);
    }
  }
  return codepage::to_edge(out);
}

// ---- Channel ----

Channel::Channel(int number, std::string_view name, Mode mode)
    : number_(number), mode_(mode), name_(name) {
  if (name.size() > kMaxName) raise_file_error(55, name);
  if (number < 1 || number > 255) raise_file_error(50, name);
  if (table[static_cast<std::size_t>(number)] != nullptr) raise_file_error(52, name);
  if (name.find_first_of("*?") != std::string_view::npos) raise_file_error(55, name);
}

Channel::~Channel() { release(); }

void Channel::require_open() const {
  if (fd_ < 0) raise_file_error(57, name_);
}

void Channel::attach(int fd, std::string path) {
  fd_ = fd;
  path_ = std::move(path);
  table[static_cast<std::size_t>(number_)] = this;
}

void Channel::release() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (number_ >= 1 && number_ <= 255 && table[static_cast<std::size_t>(number_)] == this) {
    table[static_cast<std::size_t>(number_)] = nullptr;
  }
}

void Channel::close() {
  if (fd_ < 0) return;
  finish_output();  // a failure here leaves the channel open, as it was
  const int rc = ::close(fd_);
  const int err = errno;
  fd_ = -1;
  release();
  if (rc != 0 && err != EINTR) raise_file_error(error_for_errno(err), name_);
}

void Channel::close_quietly() noexcept {
  try {
    close();
  } catch (...) {
  }
  release();
}

// ---- TextInput ----

TextInput::TextInput(int number, std::string_view name) : Channel(number, name, Mode::input_text) {
  std::string native = native_name(name);
  int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
  int err = errno;
  if (fd < 0 && (err == ENOENT || err == ENOTDIR)) {
    if (std::optional<std::string> found = find_ignoring_case(native)) {
      native = std::move(*found);
      fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
      err = errno;
    }
  }
  if (fd < 0) raise_file_error(error_for_errno(err), name);
  // Opening a folder for reading succeeds on this system; reading it would not.
  struct stat st {};
  const bool stat_ok = ::fstat(fd, &st) == 0;
  if (!stat_ok || S_ISDIR(st.st_mode)) {
    err = stat_ok ? EISDIR : errno;
    ::close(fd);
    raise_file_error(error_for_errno(err), name);
  }
  size_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  try {
    buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size_, kInputBuffer)));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    raise_file_error(7, name);
  }
  attach(fd, full_path(native));
}

TextInput::~TextInput() { close_quietly(); }

bool TextInput::fill() {
  const std::uint64_t next = buffer_pos_ + end_;
  if (next >= size_) return false;
  buffer_pos_ = next;
  cursor_ = 0;
  end_ = 0;
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), size_ - next));
  while (end_ < want) {
    const ssize_t n =
        ::pread(fd_, buffer_.data() + end_, want - end_, static_cast<off_t>(next + end_));
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_file_error(error_for_errno(errno), name_);
    }
    if (n == 0) {  // the file became shorter since it was opened
      size_ = next + end_;
      break;
    }
    end_ += static_cast<std::size_t>(n);
  }
  return end_ > 0;
}

int TextInput::peek() {
  if (cursor_ == end_ && !fill()) return -1;
  return static_cast<unsigned char>(buffer_[cursor_]);
}

void TextInput::rewind_to(std::uint64_t pos) {
  if (pos >= buffer_pos_ && pos <= buffer_pos_ + end_) {
    cursor_ = static_cast<std::size_t>(pos - buffer_pos_);
  } else {
    buffer_pos_ = pos;
    end_ = 0;
    cursor_ = 0;
  }
}

void TextInput::fail(int number, std::uint64_t start) {
  rewind_to(start);
  raise_file_error(number, name_);
}

std::uint64_t TextInput::begin_input() {
  require_open();
  const std::uint64_t start = position();
  if (start >= size_) raise_file_error(54, name_);
  return start;
}

bool TextInput::eof() {
  require_open();
  const std::uint64_t pos = position();
  if (pos >= size_) return true;
  if (size_ - pos != 1) return false;
  const int c = peek();
  return c < 0 || c == kEndByte;
}

void TextInput::line(std::string& out) {
  const std::uint64_t start = begin_input();
  out.clear();
  // The next CR, NUL and 1A of the buffer, each looked for once per buffer and byte.
  const char* next_cr = nullptr;
  const char* next_nul = nullptr;
  const char* next_sub = nullptr;
  auto find = [](const char*& cached, const char* p, const char* e, char c) {
    if (cached == nullptr || cached < p) {
      const void* f = std::memchr(p, c, static_cast<std::size_t>(e - p));
      cached = f != nullptr ? static_cast<const char*>(f) : e;
    }
    return cached;
  };
  for (;;) {
    if (cursor_ == end_) {
      if (!fill()) return;
      next_cr = next_nul = next_sub = nullptr;
    }
    const char* b = buffer_.data();
    const char* p = b + cursor_;
    const char* e = b + end_;
    const char* stop = find(next_cr, p, e, '\r');
    stop = std::min(stop, find(next_nul, p, stop, '\0'));
    stop = std::min(stop, find(next_sub, p, stop, '\x1a'));
    const auto i = static_cast<std::size_t>(stop - b);
    out.append(b + cursor_, i - cursor_);
    cursor_ = i;
    if (out.size() > kMaxItem) fail(15, start);
    if (i == end_) continue;
    const auto c = static_cast<unsigned char>(b[i]);
    if (c == kEndByte && !at_last_byte()) {
      out.push_back(static_cast<char>(c));
      ++cursor_;
      if (out.size() > kMaxItem) fail(15, start);
      continue;
    }
    ++cursor_;
    if (c == '\r') {
      if (peek() == '\n') ++cursor_;
      return;
    }
    if (c == kEndByte) return;
    // NUL: dropped
  }
}

std::string TextInput::line() {
  std::string out;
  line(out);
  return out;
}

void TextInput::start_field() {
  view_begin_ = cursor_;
  view_len_ = 0;
  copying_ = false;
  scratch_.clear();
}

void TextInput::keep(std::size_t from, std::size_t n) {
  if (!copying_) {
    if (view_len_ == 0) view_begin_ = from;
    if (view_begin_ + view_len_ == from) {
      view_len_ += n;
      return;
    }
    // Bytes were dropped in between: the field is no longer one piece of the buffer.
    scratch_.assign(buffer_.data() + view_begin_, view_len_);
    copying_ = true;
  }
  scratch_.append(buffer_.data() + from, n);
}

bool TextInput::next_buffer() {
  if (!copying_ && view_len_ > 0) {
    scratch_.assign(buffer_.data() + view_begin_, view_len_);
    copying_ = true;
  }
  return fill();
}

int TextInput::next() {
  if (cursor_ == end_ && !next_buffer()) return -1;
  return static_cast<unsigned char>(buffer_[cursor_]);
}

// Takes the bytes up to the next stop byte into the field. Returns the stop byte, which
// stays at the position, -1 at the end of the file, kTooLong past the longest field.
int TextInput::run(const bool* stop) {
  for (;;) {
    if (cursor_ == end_ && !next_buffer()) return -1;
    const char* b = buffer_.data();
    std::size_t i = cursor_;
    while (i < end_ && !stop[static_cast<unsigned char>(b[i])]) ++i;
    if (i > cursor_) {
      keep(cursor_, i - cursor_);
      cursor_ = i;
      if (field_length() > kMaxItem) return kTooLong;
    }
    if (i < end_) return static_cast<unsigned char>(b[i]);
  }
}

void TextInput::take_line_feed() {
  if (next() == '\n') ++cursor_;
}

// After a closed number or quoted part: blanks (with any_byte, every byte) up to the field's
// separator are passed over; the separator is taken. A byte that is not passed over and is
// no separator stays: it starts the next field.
void TextInput::skip_to_separator(bool any_byte) {
  for (;;) {
    const int c = next();
    if (c < 0) return;
    if (c == ',' || c == ':') {
      ++cursor_;
      return;
    }
    if (c == '\r') {
      ++cursor_;
      take_line_feed();
      return;
    }
    if (c == kEndByte && at_last_byte()) {
      ++cursor_;
      return;
    }
    if (c == ' ' || c == 0 || any_byte) {
      ++cursor_;
      continue;
    }
    return;
  }
}

std::string_view TextInput::take_field(bool numeric, std::uint64_t start) {
  start_field();
  int c;
  while ((c = next()) == ' ' || c == 0) ++cursor_;
  if (c < 0) {
    if (numeric) fail(58, start);
    return {};
  }
  if (c == kEndByte && at_last_byte()) fail(54, start);
  if (c == ',' || c == ':' || c == '\r') {
    ++cursor_;
    if (c == '\r') take_line_feed();
    if (numeric) fail(58, start);
    return {};
  }
  if (c == '"') {
    if (numeric) fail(58, start);
    ++cursor_;
    for (;;) {
      c = run(stops.quoted);
      if (c == kTooLong) fail(15, start);
      if (c < 0) break;
      if (c == '"') {
        ++cursor_;
        skip_to_separator(true);
        break;
      }
      if (c == kEndByte) {
        if (at_last_byte()) {
          ++cursor_;
          break;
        }
        keep(cursor_, 1);
        if (field_length() > kMaxItem) fail(15, start);
      }
      ++cursor_;  // NULs are dropped
    }
  } else {
    const bool* stop = numeric ? stops.number : stops.text;
    for (;;) {
      c = run(stop);
      if (c == kTooLong) fail(15, start);
      if (c < 0) break;
      if (c == ' ') {  // only numeric fields stop at a blank: it closes the number
        skip_to_separator(false);
        break;
      }
      if (c == kEndByte && !at_last_byte()) {
        keep(cursor_, 1);
        ++cursor_;
        if (field_length() > kMaxItem) fail(15, start);
        continue;
      }
      ++cursor_;
      if (c == '\r') take_line_feed();
      if (c != 0) break;  // comma, colon, line end or the closing 1A
    }
    if (!numeric) {
      if (copying_) {
        while (!scratch_.empty() && scratch_.back() == ' ') scratch_.pop_back();
      } else {
        while (view_len_ > 0 && buffer_[view_begin_ + view_len_ - 1] == ' ') --view_len_;
      }
    }
  }
  if (copying_) return scratch_;
  return std::string_view(buffer_.data() + view_begin_, view_len_);
}

long double TextInput::numeric_value(std::string_view field, int bits, std::uint64_t start) {
  if (!field.empty() && field[0] == '&') {
    const numtext::RadixScan r = numtext::scan_radix(field);
    if (!r.ok) fail(58, start);
    try {
      return radix_to_int(r, bits);
    } catch (const RunError& e) {
      fail(e.number(), start);
    }
  }
  const numtext::Scan s = numtext::scan_number(field);
  if (!s.ok) fail(58, start);
  return s.value;
}

double TextInput::field_double() {
  const std::uint64_t start = begin_input();
  const long double v = numeric_value(take_field(true, start), 32, start);
  const auto d = static_cast<double>(v);
  if (std::isinf(d)) fail(58, start);
  return d;
}

float TextInput::field_single() {
  const std::uint64_t start = begin_input();
  const long double v = numeric_value(take_field(true, start), 32, start);
  const auto f = static_cast<float>(v);
  if (std::isinf(f)) fail(58, start);
  return f;
}

std::int16_t TextInput::field_int16() {
  const std::uint64_t start = begin_input();
  const long double r = round_half_even(numeric_value(take_field(true, start), 16, start));
  if (r < -32768.0L || r > 32767.0L) fail(58, start);
  return static_cast<std::int16_t>(r);
}

std::int32_t TextInput::field_int32() {
  const std::uint64_t start = begin_input();
  const long double r = round_half_even(numeric_value(take_field(true, start), 32, start));
  if (r < -2147483648.0L || r > 2147483647.0L) fail(58, start);
  return static_cast<std::int32_t>(r);
}

std::string TextInput::field_text() {
  const std::uint64_t start = begin_input();
  return std::string(take_field(false, start));
}

// ---- TextOutput ----

TextOutput::TextOutput(int number, std::string_view name)
    : Channel(number, name, Mode::output_text) {
  reserve_or_raise(buffer_, kOutputBuffer, name);
  std::string path;
  const int fd = create_new(name, path);
  attach(fd, std::move(path));
}

TextOutput::~TextOutput() { close_quietly(); }

void TextOutput::print(std::string_view text, Sep sep) {
  require_open();
  items::append(buffer_, column_, text, sep, false, 0);
  if (buffer_.size() >= kOutputBuffer) flush();
}

void TextOutput::print_int(std::int32_t v, Sep sep) {
  require_open();
  scratch_.clear();
  items::append_int(scratch_, v);
  items::append(buffer_, column_, scratch_, sep, false, 0);
  if (buffer_.size() >= kOutputBuffer) flush();
}

void TextOutput::print_image(long double v, const numtext::Image& image, Sep sep) {
  require_open();
  scratch_.clear();
  numtext::append_image(scratch_, v, image);
  // Only the line end of an item's separator applies to an image.
  items::append(buffer_, column_, scratch_, sep == Sep::line_end ? Sep::line_end : Sep::none, false,
                0);
  if (buffer_.size() >= kOutputBuffer) flush();
}

void TextOutput::write_raw(std::string_view bytes) {
  require_open();
  buffer_.append(bytes);
  const std::size_t last = bytes.find_last_of("\r\n");
  if (last == std::string_view::npos) {
    column_ = static_cast<std::uint16_t>(column_ + bytes.size());
  } else {
    column_ = static_cast<std::uint16_t>(bytes.size() - last - 1);
  }
  if (buffer_.size() >= kOutputBuffer) flush();
}

void TextOutput::flush() { write_all(fd_, buffer_, name_); }

void TextOutput::finish_output() {
  if (!ended_) {
    buffer_.push_back(static_cast<char>(kEndByte));
    ended_ = true;
  }
  flush();
}

// ---- BinaryOutput ----

BinaryOutput::BinaryOutput(int number, std::string_view name)
    : Channel(number, name, Mode::binary_output) {
  reserve_or_raise(buffer_, kOutputBuffer, name);
  std::string path;
  const int fd = create_new(name, path);
  attach(fd, std::move(path));
}

BinaryOutput::~BinaryOutput() { close_quietly(); }

void BinaryOutput::write(std::span<const std::uint8_t> bytes) {
  require_open();
  buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (buffer_.size() >= kOutputBuffer) flush();
}

void BinaryOutput::write_byte(std::uint8_t b) {
  require_open();
  buffer_.push_back(static_cast<char>(b));
  if (buffer_.size() >= kOutputBuffer) flush();
}

void BinaryOutput::write_i32(std::int32_t v) {
  require_open();
  const auto u = static_cast<std::uint32_t>(v);
  for (int shift = 0; shift < 32; shift += 8)
    buffer_.push_back(static_cast<char>((u >> shift) & 0xFF));
  if (buffer_.size() >= kOutputBuffer) flush();
}

void BinaryOutput::flush() { write_all(fd_, buffer_, name_); }

void BinaryOutput::finish_output() { flush(); }

// ---- The table ----

void close_all_channels() noexcept {
  for (std::size_t n = 1; n < table.size(); ++n) {
    if (Channel* c = table[n]) c->close_quietly();
  }
}

void close_all() {
  std::optional<RunError> first;
  for (std::size_t n = 1; n < table.size(); ++n) {
    Channel* c = table[n];
    if (c == nullptr) continue;
    try {
      c->close();
    } catch (const RunError& e) {
      if (!first) first = e;
      c->release();
    } catch (...) {
      if (!first) first = RunError(27, c->name_);
      c->release();
    }
  }
  if (first) throw *first;
}

void delete_file(std::string_view name) {
  if (name.size() > kMaxName) raise_file_error(55, name);
  const std::string native = native_name(name);
  struct stat st;
  if (::lstat(native.c_str(), &st) != 0) {
    const int err = errno;
    raise_file_error(err == ENOENT || err == ENOTDIR ? 63 : error_for_errno(err), name);
  }
  const std::string full = full_path(native);
  for (std::size_t n = 1; n < table.size(); ++n) {
    if (table[n] != nullptr && equal_ignoring_case(table[n]->path_, full)) {
      raise_file_error(52, name);
    }
  }
  if (::unlink(native.c_str()) != 0) raise_file_error(error_for_errno(errno), name);
}

bool file_exists(std::string_view name) {
  const std::string native = native_name(name);
  struct stat st;
  return ::lstat(native.c_str(), &st) == 0;
}

}  // namespace morlan

// ---- Batched input ----

namespace morlan {

template <class T, class Read>
std::size_t TextInput::batch(std::span<T> out, std::size_t fields_per_record, Read read) {
  if (pending_) std::rethrow_exception(std::exchange(pending_, nullptr));
  const std::size_t k = fields_per_record == 0 ? 1 : fields_per_record;
  const std::size_t max = out.size() / k;
  std::size_t n = 0;
  while (n < max && !eof()) {
    const std::uint64_t start = position();
    try {
      for (std::size_t j = 0; j < k; ++j) out[n * k + j] = read();
    } catch (...) {
      // The record is read again, field by field, by the call that raises the error.
      rewind_to(start);
      if (n == 0) throw;
      pending_ = std::current_exception();
      break;
    }
    ++n;
  }
  return n;
}

std::size_t TextInput::records(std::span<double> out, std::size_t fields_per_record) {
  return batch(out, fields_per_record, [this] { return field_double(); });
}

std::size_t TextInput::records(std::span<std::int16_t> out, std::size_t fields_per_record) {
  return batch(out, fields_per_record, [this] { return field_int16(); });
}

std::size_t TextInput::lines(std::vector<std::string_view>& out, std::size_t max) {
  if (pending_) std::rethrow_exception(std::exchange(pending_, nullptr));
  out.clear();
  line_store_.resize(max);
  std::size_t n = 0;
  while (n < max && !eof()) {
    try {
      line(line_store_[n]);
    } catch (...) {
      if (n == 0) throw;
      pending_ = std::current_exception();
      break;
    }
    out.emplace_back(line_store_[n]);
    ++n;
  }
  return n;
}

}  // namespace morlan
