#include "runtime/channels.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "runtime/codepage.hpp"
#include "runtime/frame.hpp"
#include "runtime/items.hpp"

namespace morlan {
namespace {

constexpr std::size_t kMaxName = 260;
constexpr std::size_t kOutputBuffer = std::size_t{1} << 20;
// Pieces of raw text at least this long are written without being copied into the buffer.
constexpr std::size_t kDirectWrite = std::size_t{128} << 10;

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

// The last close of a deleted work file frees its pages, which takes a while for a large one
// (about 19 ms for 200 MB): the descriptors are closed in order on a thread of their own,
// beside the run. Until then the file's room stays taken, so a creation or a write that
// finds no room first waits for these closes and tries once more.
class DeferredCloses {
 public:
  ~DeferredCloses() {
    {
      const std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void add(int fd) {
    {
      const std::lock_guard<std::mutex> lock(m_);
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { serve(); });
        } catch (const std::exception&) {
          ::close(fd);  // no thread to spare: closed here
          return;
        }
      }
      fds_.push_back(fd);
      ++pending_;
    }
    cv_.notify_all();
  }
  // Waits for the closes under way; false when there were none.
  bool settle() {
    std::unique_lock<std::mutex> lock(m_);
    if (pending_ == 0) return false;
    cv_.wait(lock, [&] { return pending_ == 0; });
    return true;
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !fds_.empty(); });
      if (fds_.empty()) return;
      const int fd = fds_.front();
      fds_.pop_front();
      lock.unlock();
      ::close(fd);
      lock.lock();
      --pending_;
      cv_.notify_all();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<int> fds_;
  std::size_t pending_ = 0;  // queued or being closed
  bool stop_ = false;
  std::thread thread_;
};

DeferredCloses& deferred_closes() {
  static DeferredCloses closes;
  return closes;
}

bool no_room(int err) { return err == ENOSPC || err == EDQUOT; }

// Writes bytes whole; returns how many went out, all of them unless err gets the reason of
// a failure (0 otherwise).
std::size_t write_fully(int fd, std::string_view bytes, int& err) {
  std::size_t done = 0;
  err = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : ENOSPC;
      if (no_room(err) && deferred_closes().settle()) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Writes the whole buffer; on a failure the bytes already written leave the buffer, so a
// later attempt does not repeat them.
void write_all(int fd, std::string& buffer, std::string_view name) {
  int err;
  const std::size_t done = write_fully(fd, buffer, err);
  if (err != 0) {
    buffer.erase(0, done);
    raise_file_error(error_for_errno(err), name);
  }
  buffer.clear();
}

int create_new(std::string_view name, std::string& path) {
  const std::string native = native_name(name);
  const auto create = [&] {
    return ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  };
  int fd = create();
  if (fd < 0 && no_room(errno) && deferred_closes().settle()) fd = create();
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
    case EFBIG:  // the file size limit of this process: its disk is full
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
  closed_identity_ = identity_of(fd_);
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

// ---- Opening to read ----

namespace {

// What a name gives that is no file to read: a pipe or a socket has no length and may never
// end, so it is refused like a device name.
constexpr int kNotAFile = 55;

// Opens for reading without waiting: a pipe with no writer would hold open() for ever. A
// signal that interrupts the open anyway (a slow device, a network file system) is taken
// at once: the break key gives the break report, a hang-up its end.
int open_for_reading(const std::string& native, int& err) {
  for (;;) {
    const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    err = errno;
    if (fd >= 0 || err != EINTR) return fd;
    frame::check();
  }
}

}  // namespace

int open_to_read(std::string_view name, std::string& path, std::uint64_t& length) {
  std::string native = native_name(name);
  int err = 0;
  int fd = open_for_reading(native, err);
  if (fd < 0 && (err == ENOENT || err == ENOTDIR)) {
    if (std::optional<std::string> found = find_ignoring_case(native)) {
      native = std::move(*found);
      fd = open_for_reading(native, err);
    }
  }
  if (fd < 0) {
    // A socket cannot be opened at all.
    struct stat st {};
    if (err == ENXIO && ::stat(native.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      raise_file_error(kNotAFile, name);
    }
    raise_file_error(error_for_errno(err), name);
  }
  const auto refuse = [&](int number) {
    ::close(fd);
    raise_file_error(number, name);
  };
  // Opening a folder for reading succeeds on this system; reading it would not.
  struct stat st {};
  if (::fstat(fd, &st) != 0) refuse(error_for_errno(errno));
  if (S_ISDIR(st.st_mode)) refuse(error_for_errno(EISDIR));
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) refuse(kNotAFile);
  // A file or a device is read as usual, waiting for its data.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) refuse(error_for_errno(errno));
  length = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  path = full_path(native);
  return fd;
}

// ---- Output ----

BufferedOutput::BufferedOutput(int number, std::string_view name, Mode mode)
    : Channel(number, name, mode) {
  reserve_or_raise(buffer_, kOutputBuffer, name);
  std::string path;
  const int fd = create_new(name, path);
  attach(fd, std::move(path));
}

BufferedOutput::~BufferedOutput() { close_quietly(); }

void BufferedOutput::flush() { write_all(fd_, buffer_, name_); }

void BufferedOutput::flush_when_full() {
  if (buffer_.size() >= kOutputBuffer) flush();
}

void BufferedOutput::finish_output() { flush(); }

// ---- TextOutput ----

// Closed here, while finish_output still appends the closing 1A.
TextOutput::~TextOutput() { close_quietly(); }

void TextOutput::print(std::string_view text, Sep sep) {
  require_open();
  items::append(buffer_, column_, text, sep, false, 0);
  flush_when_full();
}

void TextOutput::print_int(std::int32_t v, Sep sep) {
  require_open();
  scratch_.clear();
  items::append_int(scratch_, v);
  items::append(buffer_, column_, scratch_, sep, false, 0);
  flush_when_full();
}

void TextOutput::print_image(long double v, const numtext::Image& image, Sep sep) {
  require_open();
  scratch_.clear();
  numtext::append_image(scratch_, v, image);
  // Only the line end of an item's separator applies to an image.
  items::append(buffer_, column_, scratch_, sep == Sep::line_end ? Sep::line_end : Sep::none, false,
                0);
  flush_when_full();
}

void TextOutput::write_raw(std::string_view bytes) {
  require_open();
  const std::size_t last = bytes.find_last_of("\r\n");
  if (last == std::string_view::npos) {
    column_ = static_cast<std::uint16_t>(column_ + bytes.size());
  } else {
    column_ = static_cast<std::uint16_t>(bytes.size() - last - 1);
  }
  if (bytes.size() < kDirectWrite) {
    buffer_.append(bytes);
    flush_when_full();
    return;
  }
  // A large piece goes to the file from where it lies, after what is buffered; whatever of
  // it a failure leaves unwritten stays buffered, as if it had been copied in first.
  try {
    flush();
  } catch (...) {
    buffer_.append(bytes);
    throw;
  }
  int err;
  const std::size_t done = write_fully(fd_, bytes, err);
  if (err != 0) {
    buffer_.assign(bytes.substr(done));
    raise_file_error(error_for_errno(err), name_);
  }
}

void TextOutput::finish_output() {
  if (!ended_) {
    buffer_.push_back(static_cast<char>(kEndByte));
    ended_ = true;
  }
  flush();
}

// ---- BinaryOutput ----

void BinaryOutput::write(std::span<const std::uint8_t> bytes) {
  require_open();
  buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  flush_when_full();
}

void BinaryOutput::write_byte(std::uint8_t b) {
  require_open();
  buffer_.push_back(static_cast<char>(b));
  flush_when_full();
}

void BinaryOutput::write_i32(std::int32_t v) {
  require_open();
  const auto u = static_cast<std::uint32_t>(v);
  for (int shift = 0; shift < 32; shift += 8)
    buffer_.push_back(static_cast<char>((u >> shift) & 0xFF));
  flush_when_full();
}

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
  // The name goes at once; the pages go with the last close of a descriptor held for it,
  // beside the run.
  const int held = S_ISREG(st.st_mode) ? ::open(native.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (::unlink(native.c_str()) != 0) {
    const int err = errno;
    if (held >= 0) ::close(held);
    raise_file_error(error_for_errno(err), name);
  }
  if (held >= 0) deferred_closes().add(held);
}

}  // namespace morlan
