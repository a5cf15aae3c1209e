#include "runtime/channels.hpp"

#include <dirent.h>
#include <emmintrin.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "runtime/codepage.hpp"
#include "runtime/frame.hpp"
#include "runtime/parallel.hpp"
#include "runtime/values.hpp"

namespace morlan {
namespace {

constexpr std::size_t kMaxName = 260;
constexpr std::size_t kMaxItem = 32767;
constexpr std::size_t kInputBuffer = std::size_t{1} << 20;
// Batched input reads stretches this long and splits them over the workers.
constexpr std::size_t kBatchBuffer = std::size_t{8} << 20;
// Bytes after the buffer's capacity that may be read but are never data.
constexpr std::size_t kPad = 32;
constexpr std::size_t kOutputBuffer = std::size_t{1} << 20;
// Pieces of raw text at least this long are written without being copied into the buffer.
constexpr std::size_t kDirectWrite = std::size_t{128} << 10;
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

// Nearest integer, halves to even; exact for the magnitudes that fit 32 bits.
long double round_half_even(long double v) {
  long double r = std::floor(v);
  const long double d = v - r;
  if (d > 0.5L || (d == 0.5L && std::fmod(r, 2.0L) != 0)) r += 1;
  return r;
}

// Runs task(i) for every i in [0, n) on up to worker_count() threads, each thread taking the
// next task when it is done with the last: a thread that is held up delays one task only.
template <class Task>
void run_tasks(std::size_t n, Task&& task) {
  std::atomic<std::size_t> next{0};
  parallel_pieces(std::min<std::size_t>(worker_count(), n), 1,
                  [&](unsigned, std::size_t, std::size_t) {
                    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) {
                      task(i);
                    }
                  });
}

constexpr std::uint64_t kPow10[20] = {1ull,
                                      10ull,
                                      100ull,
                                      1000ull,
                                      10000ull,
                                      100000ull,
                                      1000000ull,
                                      10000000ull,
                                      100000000ull,
                                      1000000000ull,
                                      10000000000ull,
                                      100000000000ull,
                                      1000000000000ull,
                                      10000000000000ull,
                                      100000000000000ull,
                                      1000000000000000ull,
                                      10000000000000000ull,
                                      100000000000000000ull,
                                      1000000000000000000ull,
                                      10000000000000000000ull};
// The same powers as long doubles, all exact (10^19 < 2^64).
struct LongPow10 {
  long double v[20];
  constexpr LongPow10() : v() {
    for (int i = 0; i < 20; ++i) v[i] = static_cast<long double>(kPow10[i]);
  }
};
constexpr LongPow10 kPow10L;

std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// How many of the eight bytes of v (first byte lowest) are decimal digits, from the first.
unsigned digit_run(std::uint64_t v) {
  const std::uint64_t t = v ^ 0x3030303030303030ull;  // a digit becomes 0..9
  const std::uint64_t bad =
      (((t & 0x7F7F7F7F7F7F7F7Full) + 0x7676767676767676ull) | t) & 0x8080808080808080ull;
  return bad == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(bad)) >> 3;
}

// The value of the first n (1..8) digits of v.
std::uint64_t digits_value(std::uint64_t v, unsigned n) {
  v <<= 64 - 8 * n;  // the digits move to the top; zero bytes before them read as zeros
  v = ((v & 0x0F0F0F0F0F0F0F0Full) * 2561) >> 8;
  v = ((v & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
  return ((v & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
}

// A run of digits from p on, not beyond e (bytes up to e + 7 must be readable): appended to
// digits, counted in count. The value is only meaningful while count stays at most 19.
[[gnu::always_inline]] inline const char* take_digits(const char* p, const char* e,
                                                      std::uint64_t& digits, unsigned& count) {
  while (p < e) {
    const std::uint64_t v = load8(p);
    unsigned n = digit_run(v);
    if (n == 0) break;
    if (n > static_cast<std::size_t>(e - p)) n = static_cast<unsigned>(e - p);
    digits = digits * kPow10[n] + digits_value(v, n);
    count += n;
    p += n;
    if (n < 8) break;
  }
  return p;
}

}  // namespace

// Stop bytes of the field scanner: plain text, numeric, quoted, as a table and as a list.
struct detail::StopSet {
  bool table[256] = {};
  unsigned char bytes[6] = {};
  unsigned count = 0;
  constexpr StopSet(std::initializer_list<unsigned char> list) {
    for (unsigned char c : list) table[c] = true, bytes[count++] = c;
  }
};
namespace {
struct StopTables {
  detail::StopSet text{',', ':', '\r', '\0', '\x1a'};
  detail::StopSet number{',', ':', '\r', '\0', '\x1a', ' '};
  detail::StopSet quoted{'"', '\0', '\x1a'};
};
constexpr StopTables stops;
}  // namespace

namespace detail {

// A number of the shape the program writes: at most 19 digits, at most one point.
struct PlainNumber {
  std::uint64_t digits = 0;
  unsigned count = 0;     // digits written
  unsigned fraction = 0;  // digits after the point
  bool neg = false;
};

}  // namespace detail

namespace {

using detail::PlainNumber;

// Digits with at most one point from p on, not beyond e.
[[gnu::always_inline]] inline const char* take_mantissa(const char* p, const char* e,
                                                        PlainNumber& num) {
  p = take_digits(p, e, num.digits, num.count);
  if (p < e && *p == '.') {
    const unsigned before = num.count;
    p = take_digits(p + 1, e, num.digits, num.count);
    num.fraction = num.count - before;
  }
  return p;
}

// The value of n (0..15) digits from p on.
[[gnu::always_inline]] inline std::uint64_t digits_at(const char* p, unsigned n) {
  if (n == 0) return 0;
  if (n <= 8) return digits_value(load8(p), n);
  return digits_value(load8(p), n - 8) * 100000000u + digits_value(load8(p + n - 8), 8);
}

// The digits of a mantissa of whole digits, a point when there is one and fraction digits
// from p on, its point (if any) at p + point.
[[gnu::always_inline]] inline std::uint64_t mantissa_value(const char* p, unsigned whole,
                                                           unsigned fraction, bool has_point) {
  if (whole + fraction < 8) {
    // One load holds the digits and the point; the bytes after the point move down over it.
    std::uint64_t v = load8(p);
    if (has_point) {
      const std::uint64_t low = (std::uint64_t{1} << (8 * whole)) - 1;
      v = (v & low) | ((v >> 8) & ~low);
    }
    return digits_value(v, whole + fraction);
  }
  return digits_at(p, whole) * kPow10[fraction] + digits_at(p + whole + 1, fraction);
}

unsigned bytes_equal(__m128i v, char c) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
}

unsigned digit_bytes(__m128i v) {
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i t = _mm_sub_epi8(v, _mm_set1_epi8('0'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(t, nine), nine)));
}

// A mantissa shorter than 16 bytes from p on (bytes up to p + 15 readable, data only before
// e), its bytes classified at once. Null when it is longer, or holds a second point.
[[gnu::always_inline]] inline const char* take_short_mantissa(const char* p, const char* e,
                                                              PlainNumber& num) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const unsigned avail = e - p >= 16 ? 0xFFFFu : (1u << (e - p)) - 1;
  const unsigned dot = bytes_equal(v, '.') & avail;
  const unsigned run = static_cast<unsigned>(__builtin_ctz(~((digit_bytes(v) & avail) | dot)));
  if (run >= 16) return nullptr;
  const unsigned d = dot & ((1u << run) - 1);
  if ((d & (d - 1)) != 0) return nullptr;
  const unsigned point = d != 0 ? static_cast<unsigned>(__builtin_ctz(d)) : run;
  num.count = run - (d != 0 ? 1 : 0);
  num.fraction = d != 0 ? run - point - 1 : 0;
  if (num.count == 0 || num.count > 19) return p + run;  // the caller sees no number
  num.digits = mantissa_value(p, point, num.fraction, d != 0);
  return p + run;
}

// The value as the scanner forms it: the digits and one exact power of ten, one rounding.
long double extended_value(const PlainNumber& num) {
  const long double v = static_cast<long double>(num.digits);
  const long double x = num.fraction == 0 ? v : v / kPow10L.v[num.fraction];
  return num.neg ? -x : x;
}

// Nearest integer, halves to even, within [-lo, hi]; false when it does not fit.
template <class I>
bool integer_value(const PlainNumber& num, std::uint64_t lo, std::uint64_t hi, I& out) {
  std::uint64_t q = num.digits;
  if (num.fraction != 0) {
    const std::uint64_t p = kPow10[num.fraction];
    if (q % p != 0) {
      const long double r = round_half_even(extended_value(num));
      if (r < -static_cast<long double>(lo) || r > static_cast<long double>(hi)) return false;
      out = static_cast<I>(r);
      return true;
    }
    q /= p;
  }
  if (q > (num.neg ? lo : hi)) return false;
  const auto v = static_cast<std::int64_t>(q);
  out = static_cast<I>(num.neg ? -v : v);
  return true;
}

bool convert(const PlainNumber& num, double& out) {
  out = static_cast<double>(extended_value(num));
  return true;
}

bool convert(const PlainNumber& num, std::int16_t& out) {
  return integer_value(num, 32768, 32767, out);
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

// Four lanes of multiply and shift over the 8-byte words, then the tail and the length,
// mixed to 64 bits: a changed, moved, added or dropped byte changes the digest but by
// accident of about one in 2^64.
std::uint64_t digest_of(const char* p, std::size_t n) {
  constexpr std::uint64_t k = 0x9E3779B97F4A7C15ull;
  std::uint64_t lane[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull,
                           0x082EFA98EC4E6C89ull};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int l = 0; l < 4; ++l) {
      std::uint64_t w;
      std::memcpy(&w, p + i + 8 * l, 8);
      const std::uint64_t x = (lane[l] ^ w) * k;
      lane[l] = x ^ (x >> 29);
    }
  }
  std::uint64_t tail[4] = {0, 0, 0, 0};
  std::memcpy(tail, p + i, n - i);
  std::uint64_t h = n;
  for (int l = 0; l < 4; ++l) {
    const std::uint64_t x = (lane[l] ^ tail[l]) * k;
    h = (h ^ x ^ (x >> 29)) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h;
}

// ---- TextInput ----

namespace {

// The large read buffer of the last batched input, kept for the next one: the work files are
// read one after another, and a fresh buffer would cost its pages anew every time.
std::mutex kept_mutex;
std::vector<char> kept_buffer;

std::vector<char> take_kept_buffer(std::size_t size) {
  const std::lock_guard<std::mutex> lock(kept_mutex);
  if (kept_buffer.capacity() < size) return {};
  return std::exchange(kept_buffer, {});
}

void keep_buffer(std::vector<char>&& b) noexcept {
  const std::lock_guard<std::mutex> lock(kept_mutex);
  if (b.capacity() > std::max(kept_buffer.capacity(), kInputBuffer + kPad))
    kept_buffer = std::move(b);
}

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

TextInput::TextInput(int number, std::string_view name) : Channel(number, name, Mode::input_text) {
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
  size_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  try {
    capacity_ = static_cast<std::size_t>(std::min<std::uint64_t>(size_, kInputBuffer));
    buffer_.resize(capacity_ + kPad);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    raise_file_error(7, name);
  }
  attach(fd, full_path(native));
}

TextInput::~TextInput() {
  close_quietly();
  keep_buffer(std::move(buffer_));
}

bool TextInput::fill() {
  const std::uint64_t next = buffer_pos_ + end_;
  if (next >= size_) return false;
  buffer_pos_ = next;
  cursor_ = 0;
  end_ = 0;
  lines_end_known_ = false;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, size_ - next));
  end_ = read_at(buffer_.data(), next, want);
  return end_ > 0;
}

std::size_t TextInput::read_at(char* dst, std::uint64_t pos, std::size_t want) {
  // Long reads are split over the workers: copying from the page cache is most of their cost.
  constexpr std::size_t kReadPiece = std::size_t{1} << 20;
  const std::size_t parts =
      std::min<std::size_t>(4 * worker_count(), std::max<std::size_t>(1, want / kReadPiece));
  std::vector<std::size_t> got(parts, 0);
  std::vector<int> err(parts, 0);
  auto part = [&](std::size_t i) {
    const std::size_t from = want * i / parts, to = want * (i + 1) / parts;
    std::size_t done = 0;
    while (from + done < to) {
      const ssize_t n =
          ::pread(fd_, dst + from + done, to - from - done, static_cast<off_t>(pos + from + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        err[i] = errno;
        break;
      }
      if (n == 0) break;  // the file became shorter since it was opened
      done += static_cast<std::size_t>(n);
    }
    got[i] = done;
  };
  if (parts == 1) {
    part(0);
  } else {
    run_tasks(parts, part);
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < parts; ++i) {
    if (err[i] != 0) raise_file_error(error_for_errno(err[i]), name_);
    total += got[i];
    if (got[i] < want * (i + 1) / parts - want * i / parts) {
      size_ = pos + total;
      break;
    }
  }
  return total;
}

void TextInput::refill() {
  const std::size_t tail = end_ - cursor_;
  if (cursor_ > 0) std::memmove(buffer_.data(), buffer_.data() + cursor_, tail);
  buffer_pos_ += cursor_;
  cursor_ = 0;
  end_ = tail;
  lines_end_known_ = false;
  const std::uint64_t next = buffer_pos_ + end_;
  if (next >= size_ || end_ >= capacity_) return;
  end_ +=
      read_at(buffer_.data() + end_, next,
              static_cast<std::size_t>(std::min<std::uint64_t>(capacity_ - end_, size_ - next)));
}

void TextInput::grow_buffer() {
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size_, kBatchBuffer));
  if (capacity_ >= want) return;
  try {
    std::vector<char> kept = take_kept_buffer(want + kPad);
    if (kept.capacity() > 0) {
      kept.resize(want + kPad);
      std::memcpy(kept.data(), buffer_.data(), end_);
      buffer_.swap(kept);
    } else {
      buffer_.resize(want + kPad);
    }
    capacity_ = want;
  } catch (const std::bad_alloc&) {
    // The smaller buffer serves as well, only with more reads.
  }
}

std::size_t TextInput::lines_end() {
  if (!lines_end_known_) {
    const void* f = ::memrchr(buffer_.data(), '\n', end_);
    lines_end_ = f != nullptr
                     ? static_cast<std::size_t>(static_cast<const char*>(f) - buffer_.data()) + 1
                     : 0;
    lines_end_known_ = true;
  }
  return lines_end_;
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
    lines_end_known_ = false;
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
int TextInput::run(const detail::StopSet& stop) {
  for (;;) {
    if (cursor_ == end_ && !next_buffer()) return -1;
    const char* b = buffer_.data();
    std::size_t i = cursor_;
    // Sixteen bytes at a time up to the block that holds a stop byte (long rows of values).
    for (; i + 16 <= end_; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      __m128i hit = _mm_setzero_si128();
      for (unsigned k = 0; k < stop.count; ++k)
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(stop.bytes[k]))));
      if (const int m = _mm_movemask_epi8(hit)) {
        i += static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(m)));
        break;
      }
    }
    while (i < end_ && !stop.table[static_cast<unsigned char>(b[i])]) ++i;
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
    const detail::StopSet& stop = numeric ? stops.number : stops.text;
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

bool TextInput::quick_number(PlainNumber& num, std::size_t& next) const {
  const char* const b = buffer_.data();
  const char* const e = b + end_;
  const char* p = b + cursor_;
  while (p < e && *p == ' ') ++p;
  if (p == e) return false;
  if (*p == '-' || *p == '+') num.neg = *p++ == '-';
  if (p == e) return false;
  const char* q = take_short_mantissa(p, e, num);
  if (q == nullptr) {
    num = PlainNumber{0, 0, 0, num.neg};
    q = take_mantissa(p, e, num);
  }
  p = q;
  if (num.count == 0 || num.count > 19 || p >= e) return false;
  // What follows must close the field as the general path would, inside the buffer.
  auto line_end = [&](const char* cr) -> const char* {
    if (cr + 1 < e) return cr + 1 + (cr[1] == '\n');
    return buffer_pos_ + end_ >= size_ ? cr + 1 : nullptr;
  };
  char c = *p;
  if (c == ' ') {
    while (p < e && *p == ' ') ++p;
    if (p == e) return false;
    c = *p;
    if (c == '\0' || c == static_cast<char>(kEndByte)) return false;
    if (c != ',' && c != ':' && c != '\r') {  // it stays: it starts the next field
      next = static_cast<std::size_t>(p - b);
      return true;
    }
  }
  if (c == ',' || c == ':') {
    ++p;
  } else if (c == '\r') {
    p = line_end(p);
    if (p == nullptr) return false;
  } else {
    return false;  // an exponent, a second point, NUL, 1A, other text: the general path
  }
  next = static_cast<std::size_t>(p - b);
  return true;
}

double TextInput::field_double() {
  const std::uint64_t start = begin_input();
  PlainNumber num;
  std::size_t next;
  if (quick_number(num, next)) {
    cursor_ = next;
    return static_cast<double>(extended_value(num));
  }
  const long double v = numeric_value(take_field(true, start), 32, start);
  const auto d = static_cast<double>(v);
  if (std::isinf(d)) fail(58, start);
  return d;
}

float TextInput::field_single() {
  const std::uint64_t start = begin_input();
  PlainNumber num;
  std::size_t next;
  if (quick_number(num, next)) {
    cursor_ = next;
    return static_cast<float>(extended_value(num));
  }
  const long double v = numeric_value(take_field(true, start), 32, start);
  const auto f = static_cast<float>(v);
  if (std::isinf(f)) fail(58, start);
  return f;
}

std::int16_t TextInput::field_int16() {
  const std::uint64_t start = begin_input();
  PlainNumber num;
  std::size_t next;
  std::int16_t v;
  if (quick_number(num, next) && integer_value(num, 32768, 32767, v)) {
    cursor_ = next;
    return v;
  }
  const long double r = round_half_even(numeric_value(take_field(true, start), 16, start));
  if (r < -32768.0L || r > 32767.0L) fail(58, start);
  return static_cast<std::int16_t>(r);
}

std::int32_t TextInput::field_int32() {
  const std::uint64_t start = begin_input();
  PlainNumber num;
  std::size_t next;
  std::int32_t v;
  if (quick_number(num, next) && integer_value(num, 2147483648u, 2147483647u, v)) {
    cursor_ = next;
    return v;
  }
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
  const std::size_t last = bytes.find_last_of("\r\n");
  if (last == std::string_view::npos) {
    column_ = static_cast<std::uint16_t>(column_ + bytes.size());
  } else {
    column_ = static_cast<std::uint16_t>(bytes.size() - last - 1);
  }
  if (bytes.size() < kDirectWrite) {
    buffer_.append(bytes);
    if (buffer_.size() >= kOutputBuffer) flush();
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
  // The room is freed here, before the run creates its next file: a descriptor held open
  // for a later close would keep it taken, and a small folder would be full of files gone.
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
namespace {

// A record of the plain shape must show itself within this many records, read on the
// calling thread, before a stretch is split over the workers.
constexpr std::size_t kProbeRecords = 256;
// The smallest piece of a stretch worth a thread of its own.
constexpr std::size_t kMinPiece = std::size_t{64} << 10;
// Fewer unread bytes than this (and the buffer half read) and the buffer is topped up.
constexpr std::size_t kRefillBelow = std::size_t{1} << 20;

// One field of a plain record from p on: blanks, an optional "-", the mantissa, blanks, and
// then "," or, for the record's last field, CR LF. Null when the bytes have another shape.
// The stretch [p, e) ends with a LF, which stops every scan before e.
const char* long_plain_field(const char* p, const char* e, bool last, PlainNumber& num) {
  while (*p == ' ') ++p;
  num = PlainNumber{};
  if (*p == '-') {
    num.neg = true;
    ++p;
  }
  p = take_mantissa(p, e, num);
  if (num.count == 0 || num.count > 19) return nullptr;
  while (*p == ' ') ++p;
  if (last) return p[0] == '\r' && p[1] == '\n' ? p + 2 : nullptr;
  return *p == ',' ? p + 1 : nullptr;
}

// The number of a plain field from the classes of its bytes (bit i for byte p + i; field
// marks the field's bytes, every one of them a digit, blank, point or minus): blanks around
// one solid run, a minus only at its start, at most one point, 1 to 19 digits. False for
// any other shape.
template <class Mask>
[[gnu::always_inline]] inline bool field_number(const char* p, Mask field, Mask digit, Mask blank,
                                                Mask dot, Mask minus, PlainNumber& num) {
  constexpr int bits = 8 * sizeof(Mask);
  const Mask solid = field & ~blank;
  if (solid == 0) return false;
  const auto lead = static_cast<unsigned>(std::countr_zero(solid));
  const Mask run = solid >> lead;
  if ((run & (run + 1)) != 0) return false;  // a blank inside the number
  const Mask m = minus & field;
  if (m != 0 && m != (Mask{1} << lead)) return false;
  const Mask d = dot & field;
  if ((d & (d - 1)) != 0) return false;
  if ((solid & ~(digit | d | m)) != 0) return false;
  const unsigned first = lead + (m != 0 ? 1 : 0);
  const unsigned stop = lead + bits - static_cast<unsigned>(std::countl_zero(run));
  const unsigned point = d != 0 ? static_cast<unsigned>(std::countr_zero(d)) : stop;
  const unsigned whole = point - first;
  const unsigned fraction = d != 0 ? stop - point - 1 : 0;
  if (whole + fraction == 0 || whole + fraction > 19) return false;
  if (whole > 15 || fraction > 15) return false;  // beyond what mantissa_value reads at once
  num.digits = mantissa_value(p + first, whole, fraction, d != 0);
  num.count = whole + fraction;
  num.fraction = fraction;
  num.neg = m != 0;
  return true;
}

// As long_plain_field, for a field shorter than 16 bytes: its bytes are classified at once, so
// that where the next field starts is known after a few steps, and the fields of a record
// are worked on side by side.
[[gnu::always_inline]] inline const char* plain_field(const char* p, const char* e, bool last,
                                                      PlainNumber& num) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const unsigned digit = digit_bytes(v);
  const unsigned blank = bytes_equal(v, ' ');
  const unsigned dot = bytes_equal(v, '.');
  const unsigned minus = bytes_equal(v, '-');
  const unsigned other = ~(digit | blank | dot | minus) & 0xFFFFu;
  if (other == 0) return long_plain_field(p, e, last, num);
  const auto s = static_cast<unsigned>(__builtin_ctz(other));  // the byte after the field
  if (!field_number(p, (1u << s) - 1, digit, blank, dot, minus, num)) return nullptr;
  const char* q = p + s;
  if (last) return q[0] == '\r' && q[1] == '\n' ? q + 2 : nullptr;
  return *q == ',' ? q + 1 : nullptr;
}

// A record of K fields within 64 bytes, its bytes classified at once, so that the fields are
// read side by side: plain fields, "," between them, CR LF after the last. Returns the byte
// after the LF, or null for any other shape (plain_field then decides). Blocks are loaded up
// to the first LF, which lies before the stretch's end.
template <std::size_t K, class T>
[[gnu::always_inline]] inline const char* plain_record(const char* p, T* out, std::size_t unused) {
  std::uint64_t digit = 0, blank = 0, dot = 0, minus = 0, comma = 0, lf = 0;
  for (unsigned b = 0; b < 4 && lf == 0; ++b) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * b));
    const unsigned at = 16 * b;
    digit |= std::uint64_t{digit_bytes(v)} << at;
    blank |= std::uint64_t{bytes_equal(v, ' ')} << at;
    dot |= std::uint64_t{bytes_equal(v, '.')} << at;
    minus |= std::uint64_t{bytes_equal(v, '-')} << at;
    comma |= std::uint64_t{bytes_equal(v, ',')} << at;
    lf |= std::uint64_t{bytes_equal(v, '\n')} << at;
  }
  if (lf == 0) return nullptr;
  const auto e = static_cast<unsigned>(std::countr_zero(lf));
  if (e < 2 || p[e - 1] != '\r') return nullptr;
  const std::uint64_t body = (std::uint64_t{1} << (e - 1)) - 1;  // the bytes before the CR
  comma &= body;
  if (((digit | blank | dot | minus | comma) & body) != body) return nullptr;
  unsigned start = 0;
  PlainNumber num;
  for (std::size_t f = 0; f < K; ++f) {
    // K - 1 commas, then none before the CR.
    if ((comma == 0) != (f + 1 == K)) return nullptr;
    const unsigned stop = f + 1 < K ? static_cast<unsigned>(std::countr_zero(comma)) : e - 1;
    comma &= comma - 1;
    const std::uint64_t field =
        ((std::uint64_t{1} << stop) - 1) & ~((std::uint64_t{1} << start) - 1);
    if (!field_number(p, field, digit, blank, dot, minus, num) ||
        (f >= unused && !convert(num, out[f])))
      return nullptr;
    start = stop + 1;
  }
  return p + e + 1;
}

// A record of K (1 or 2) small integers within 16 bytes, the shape the program writes for
// cells, bins and levels: per field blanks, an optional "-" just before up to five digits,
// blanks; "," between the fields, CR LF after the last. Returns the byte after the LF, or null
// for any other shape or a value beyond 16 bits (plain_field then decides). The first LF
// from p on lies before the stretch's end, so bytes after it are never looked at.
template <std::size_t K>
[[gnu::always_inline]] inline const char* short_record(const char* p, std::int16_t* out) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const unsigned lf = bytes_equal(v, '\n');
  if (lf == 0) return nullptr;
  const auto e = static_cast<unsigned>(__builtin_ctz(lf));
  if (e < 2 || p[e - 1] != '\r') return nullptr;
  const unsigned body = (1u << (e - 1)) - 1;  // the bytes before the CR
  const unsigned digit = digit_bytes(v) & body;
  const unsigned minus = bytes_equal(v, '-') & body;
  unsigned comma = bytes_equal(v, ',') & body;
  if ((digit | minus | comma | (bytes_equal(v, ' ') & body)) != body) return nullptr;
  unsigned start = 0;
  for (std::size_t f = 0; f < K; ++f) {
    unsigned stop = e - 1;
    if (f + 1 < K) {
      if (comma == 0) return nullptr;
      stop = static_cast<unsigned>(__builtin_ctz(comma));
      comma &= comma - 1;
    } else if (comma != 0) {
      return nullptr;
    }
    const unsigned field = ((1u << stop) - 1) & ~((1u << start) - 1);
    const unsigned d = digit & field;
    if (d == 0) return nullptr;
    const auto first = static_cast<unsigned>(__builtin_ctz(d));
    const unsigned n = 32 - static_cast<unsigned>(__builtin_clz(d)) - first;
    if (n > 5 || (d >> first) != (1u << n) - 1) return nullptr;  // five digits, no blank inside
    const unsigned m = minus & field;
    if (m != 0 && m != (1u << first) >> 1) return nullptr;
    const std::uint64_t value = digits_value(load8(p + first), n);
    if (value > (m != 0 ? 32768u : 32767u)) return nullptr;
    const auto signed_value = static_cast<std::int32_t>(value);
    out[f] = static_cast<std::int16_t>(m != 0 ? -signed_value : signed_value);
    start = stop + 1;
  }
  return p + e + 1;
}

// Plain records of k fields from pos on, at most room of them, not beyond e (which follows
// a LF). pos is left after the last record taken. K is k when it is known when compiling.
template <std::size_t K, class T>
std::size_t plain_records_of(const char*& pos, const char* e, T* out, std::size_t k,
                             std::size_t room, std::size_t unused) {
  if constexpr (K != 0) k = K;
  const char* p = pos;
  std::size_t n = 0;
  PlainNumber num;
  while (n < room && p < e) {
    T* o = out + n * k;
    if constexpr (std::is_same_v<T, std::int16_t> && (K == 1 || K == 2)) {
      if (const char* q = short_record<K>(p, o)) {
        p = q;
        ++n;
        continue;
      }
    } else if constexpr (K != 0) {
      if (const char* q = plain_record<K>(p, o, unused)) {
        p = q;
        ++n;
        continue;
      }
    }
    const char* q = p;
    for (std::size_t j = 0; j < k; ++j) {
      q = plain_field(q, e, j + 1 == k, num);
      if (q == nullptr || (j >= unused && !convert(num, o[j]))) {
        pos = p;
        return n;
      }
    }
    p = q;
    ++n;
  }
  pos = p;
  return n;
}

// The record shapes of the work files get loops of their own, unrolled.
template <class T>
std::size_t plain_records(const char*& pos, const char* e, T* out, std::size_t k, std::size_t room,
                          std::size_t unused) {
  // Only doubles may go unconverted: converting a plain number to one cannot fail.
  if constexpr (!std::is_same_v<T, double>) unused = 0;
  switch (k) {
    case 1:
      return plain_records_of<1>(pos, e, out, k, room, unused);
    case 2:
      return plain_records_of<2>(pos, e, out, k, room, unused);
    case 3:
      return plain_records_of<3>(pos, e, out, k, room, unused);
    case 6:
      return plain_records_of<6>(pos, e, out, k, room, unused);
    default:
      return plain_records_of<0>(pos, e, out, k, room, unused);
  }
}

// LF bytes in [p, e).
std::size_t count_line_feeds(const char* p, const char* e) {
  std::size_t n = 0;
  const __m128i lf = _mm_set1_epi8('\n');
  while (e - p >= 16) {
    const std::size_t blocks = std::min<std::size_t>(static_cast<std::size_t>(e - p) / 16, 255);
    __m128i acc = _mm_setzero_si128();
    for (std::size_t i = 0; i < blocks; ++i, p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, lf));
    }
    const __m128i sums = _mm_sad_epu8(acc, _mm_setzero_si128());
    n += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
         static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
  for (; p < e; ++p) n += *p == '\n';
  return n;
}

// The first CR or NUL in [p, e), e when there is none.
const char* find_cr_or_nul(const char* p, const char* e) {
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i zero = _mm_setzero_si128();
  for (; e - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto m = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, zero))));
    if (m != 0) return p + __builtin_ctz(m);
  }
  while (p < e && *p != '\r' && *p != '\0') ++p;
  return p;
}

// The position after the next LF at or after p; e must follow a LF.
const char* after_line_feed(const char* p, const char* e) {
  return static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p))) + 1;
}

// The stretch of the records [p, e) of the buffer.
Stretch known_stretch(const char* p, const char* e, std::size_t records) {
  const auto bytes = static_cast<std::size_t>(e - p);
  return {bytes, digest_of(p, bytes), records, true};
}

// Lines of a stretch split over the workers: fewer and the calling thread sweeps them alone.
constexpr std::size_t kMinSplitLines = 16384;
constexpr std::size_t kSplitPiece = std::size_t{256} << 10;

// The lines from p on that end with CR LF before e, hold no NUL and are not too long, as
// views; stops at the first other line. Returns where it stopped.
const char* crlf_lines(const char* p, const char* e, std::vector<std::string_view>& out) {
  while (p < e) {
    const char* stop = find_cr_or_nul(p, e);
    if (stop + 1 >= e || *stop != '\r' || stop[1] != '\n' ||
        static_cast<std::size_t>(stop - p) > kMaxItem)
      break;
    out.emplace_back(p, static_cast<std::size_t>(stop - p));
    p = stop + 2;
  }
  return p;
}

}  // namespace

// The sweep of lines(), for a long stretch: [p, e) is cut after line feeds into pieces whose
// lines the workers take, in order, up to the first line that is not of the CR LF shape. At
// most max lines; every line taken starts before the file's last byte, so that the end-of-file
// test before it is false. Returns the position after the last line taken.
const char* TextInput::split_lines(const char* p, const char* e, std::size_t max,
                                   std::vector<std::string_view>& out) {
  const char* const b = buffer_.data();
  // Lines that start at or after the file's last byte are left to the single sweep.
  const std::uint64_t room = size_ - buffer_pos_;
  if (room < 2) return p;
  if (static_cast<std::uint64_t>(e - b) + 1 >= room) e = b + (room - 2);
  if (e <= p) return p;
  const void* lf = ::memrchr(p, '\n', static_cast<std::size_t>(e - p));
  if (lf == nullptr) return p;
  e = static_cast<const char*>(lf) + 1;
  const auto bytes = static_cast<std::size_t>(e - p);
  const std::size_t pieces = std::min<std::size_t>(4 * worker_count(), bytes / kSplitPiece);
  if (pieces <= 1) return p;
  std::vector<const char*> cut(pieces + 1), reached(pieces);
  cut[0] = p;
  cut[pieces] = e;
  for (std::size_t i = 1; i < pieces; ++i) {
    const char* at = p + bytes * i / pieces;
    cut[i] = at <= cut[i - 1] ? cut[i - 1] : after_line_feed(at - 1, e);
  }
  if (piece_lines_.size() < pieces) piece_lines_.resize(pieces);
  parallel_pieces(pieces, 1, [&](unsigned, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      piece_lines_[i].clear();
      reached[i] = crlf_lines(cut[i], cut[i + 1], piece_lines_[i]);
    }
  });
  // Pieces count while each ended where the next begins; the first short one counts up to
  // where it stopped, which is a line start.
  const std::size_t before = out.size();
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t take = std::min(piece_lines_[i].size(), max - (out.size() - before));
    out.insert(out.end(), piece_lines_[i].begin(), piece_lines_[i].begin() + take);
    if (take < piece_lines_[i].size()) {
      const std::string_view last = out.back();
      return last.data() + last.size() + 2;
    }
    p = reached[i];
    if (reached[i] != cut[i + 1]) break;
  }
  return p;
}

void TextInput::log_stretch(const Stretch& s) {
  if (!s.known && !log_->empty() && !log_->back().known) {
    log_->back().bytes += s.bytes;
    log_->back().records += s.records;
    return;
  }
  log_->push_back(s);
}

std::size_t TextInput::take_stretches(std::span<const Stretch> known) {
  require_open();
  if (known.empty() || !known[0].known) return 0;
  grow_buffer();
  // Topped up as batched input tops it up, and whenever the next stretch is not all in.
  const std::size_t left = end_ - cursor_;
  if (buffer_pos_ + end_ < size_ &&
      (known[0].bytes > left || (left <= capacity_ / 2 && left < kRefillBelow)))
    refill();
  if (known[0].bytes > end_ - cursor_) return 0;
  // The known stretches that lie in the buffer, their digests worked out side by side.
  std::vector<std::uint64_t> at(1, cursor_);
  for (const Stretch& s : known) {
    if (!s.known || s.bytes > end_ - at.back()) break;
    at.push_back(at.back() + s.bytes);
  }
  const std::size_t m = at.size() - 1;
  std::vector<char> same(m, 0);
  parallel_pieces(m, 4, [&](unsigned, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      same[i] = digest_of(buffer_.data() + at[i], at[i + 1] - at[i]) == known[i].digest;
  });
  std::size_t k = 0;
  while (k < m && same[k]) ++k;
  cursor_ = at[k];
  return k;
}

std::size_t TextInput::take_lines(
    const std::function<std::size_t(const char*, const char*)>& take) {
  require_open();
  grow_buffer();
  top_up_lines();
  const std::size_t lines = lines_end();
  if (lines <= cursor_) return 0;
  const std::size_t n = take(buffer_.data() + cursor_, buffer_.data() + lines);
  cursor_ += n;
  return n;
}

// Topped up when what is left holds no line end or is little, moving no more than half of
// the buffer, so the bytes moved never outweigh the bytes gained.
void TextInput::top_up_lines() {
  const std::size_t left = end_ - cursor_;
  if (buffer_pos_ + end_ < size_ &&
      (left == 0 || (left <= capacity_ / 2 && (left < kRefillBelow || lines_end() <= cursor_)))) {
    refill();
  }
}

template <class T>
std::size_t TextInput::plain_batch(T* out, std::size_t k, std::size_t room) {
  top_up_lines();
  const std::size_t lines = lines_end();
  if (lines <= cursor_) return 0;
  const char* const b = buffer_.data();
  const char* const first = b + cursor_;
  const char* const end = b + lines;
  const char* p = first;
  const std::size_t probe = std::min(room, kProbeRecords);
  std::size_t got = plain_records(p, end, out, k, probe, unused_);
  if (got < probe || got == room || p == end) {
    if (log_ && got > 0) log_stretch(known_stretch(first, p, got));
    cursor_ = static_cast<std::size_t>(p - b);
    return got;
  }
  if (log_) log_stretch(known_stretch(first, p, got));

  // The stretch for the workers: what the room needs (judged by the records so far) and no
  // more than the span that went well last time, ending at a line start.
  if (span_ == 0) span_ = kBatchBuffer;
  const std::size_t per_record = static_cast<std::size_t>(p - first) / got + 1;
  const std::size_t rest = room - got;
  const std::size_t need = rest > kBatchBuffer ? kBatchBuffer : rest * per_record * 5 / 4 + 4096;
  const std::size_t len = std::min({static_cast<std::size_t>(end - p), span_, need});
  const char* const stop = p + len < end ? after_line_feed(p + len - 1, end) : end;
  const std::size_t threads = worker_count();
  const std::size_t pieces =
      std::min<std::size_t>(4 * threads, static_cast<std::size_t>(stop - p) / kMinPiece);
  bool whole;
  if (threads <= 1 || pieces <= 1) {
    const char* const from = p;
    const std::size_t before = got;
    got += plain_records(p, stop, out + got * k, k, room - got, unused_);
    if (log_ && got > before) log_stretch(known_stretch(from, p, got - before));
    whole = p == stop || got == room;
  } else {
    // Pieces cut at line starts; each record of the plain shape is one line, so a piece's
    // records go to the slice of out after the lines of the pieces before it. The lines are
    // counted first, by the same threads, which wait for the last count before parsing.
    std::vector<const char*> cut(pieces + 1);
    cut[0] = p;
    cut[pieces] = stop;
    const auto bytes = static_cast<std::size_t>(stop - p);
    for (std::size_t i = 1; i < pieces; ++i) {
      const char* at = p + bytes * i / pieces;
      cut[i] = at <= cut[i - 1] ? cut[i - 1] : after_line_feed(at - 1, stop);
    }
    std::vector<std::size_t> count(pieces), slot(pieces), done(pieces);
    std::vector<std::uint64_t> digests(log_ ? pieces : 0);
    std::vector<const char*> reached(pieces);
    std::size_t used = pieces;
    // Slots in out from the counts; the room may end inside a piece, which is cut there.
    auto place = [&] {
      std::size_t lines_so_far = 0;
      for (std::size_t i = 0; i < pieces; ++i) {
        slot[i] = got + lines_so_far;
        const std::size_t space = room - slot[i];
        if (count[i] >= space) {
          const char* q = cut[i];
          for (std::size_t j = 0; j < space; ++j) q = after_line_feed(q, cut[i + 1]);
          cut[i + 1] = q;
          count[i] = space;
          used = i + 1;
          return;
        }
        lines_so_far += count[i];
      }
    };
    std::atomic<std::size_t> next_count{0}, counted{0}, next_parse{0};
    std::mutex m;
    std::condition_variable placed_cv;
    bool placed = false;
    parallel_pieces(std::min(threads, pieces), 1, [&](unsigned, std::size_t, std::size_t) {
      for (std::size_t i; (i = next_count.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
        count[i] = count_line_feeds(cut[i], cut[i + 1]);
        if (counted.fetch_add(1, std::memory_order_acq_rel) + 1 == pieces) {
          place();
          const std::lock_guard<std::mutex> lock(m);
          placed = true;
          placed_cv.notify_all();
        }
      }
      {
        std::unique_lock<std::mutex> lock(m);
        placed_cv.wait(lock, [&] { return placed; });
      }
      for (std::size_t i; (i = next_parse.fetch_add(1, std::memory_order_relaxed)) < used;) {
        const char* q = cut[i];
        done[i] = plain_records(q, cut[i + 1], out + slot[i] * k, k, count[i], unused_);
        reached[i] = q;
        if (!digests.empty()) digests[i] = digest_of(cut[i], static_cast<std::size_t>(q - cut[i]));
      }
    });
    // Pieces count only while each ended exactly where the next begins.
    whole = true;
    for (std::size_t i = 0; i < used; ++i) {
      got += done[i];
      p = reached[i];
      if (log_ && done[i] > 0)
        log_stretch({static_cast<std::uint64_t>(reached[i] - cut[i]), digests[i], done[i], true});
      if (reached[i] != cut[i + 1] || done[i] != count[i]) {
        whole = false;
        break;
      }
    }
  }
  // A stretch cut short wasted the pieces after it: try a shorter one next time.
  span_ = whole ? std::min(span_ * 2, kBatchBuffer) : std::max(span_ / 4, kMinPiece);
  cursor_ = static_cast<std::size_t>(p - b);
  return got;
}

template <>
double TextInput::read_field<double>() {
  return field_double();
}

template <>
std::int16_t TextInput::read_field<std::int16_t>() {
  return field_int16();
}

template <class T>
std::size_t TextInput::batch(std::span<T> out, std::size_t fields_per_record) {
  const std::size_t k = fields_per_record == 0 ? 1 : fields_per_record;
  const std::size_t max = out.size() / k;
  std::size_t n = 0;
  if (max > 0 && !eof()) grow_buffer();
  while (n < max && !eof()) {
    const std::size_t got = plain_batch(out.data() + n * k, k, max - n);
    n += got;
    if (got > 0) continue;
    // Not of the plain shape: the record is read as field input reads it.
    const std::uint64_t start = position();
    try {
      for (std::size_t j = 0; j < k; ++j) out[n * k + j] = read_field<T>();
      if (log_) log_stretch({position() - start, 0, 1, false});
    } catch (...) {
      // The position is left where field input leaves it, as the loop would leave it.
      if (n == 0) throw;
      // The good records first: the next call reads this record again and raises the error.
      rewind_to(start);
      break;
    }
    ++n;
  }
  return n;
}

std::size_t TextInput::records(std::span<double> out, std::size_t fields_per_record,
                               std::size_t unused_fields) {
  unused_ = unused_fields;
  struct Reset {
    std::size_t& u;
    ~Reset() { u = 0; }
  } reset{unused_};
  return batch(out, fields_per_record);
}

std::size_t TextInput::records(std::span<std::int16_t> out, std::size_t fields_per_record) {
  return batch(out, fields_per_record);
}

std::size_t TextInput::lines(std::vector<std::string_view>& out, std::size_t max) {
  out.clear();
  // Long batches get the large buffer, whose lines are split over the workers.
  if (max > kMinSplitLines && !eof()) grow_buffer();
  std::size_t copies = 0;
  bool views_here = false;  // views point into the buffer
  // The line from the position, when it ends in the buffer with a CR and holds no NUL.
  auto view = [&] {
    const char* b = buffer_.data();
    const char* p = b + cursor_;
    const char* e = b + end_;
    const char* stop = find_cr_or_nul(p, e);
    if (stop == e || *stop != '\r' || static_cast<std::size_t>(stop - p) > kMaxItem) return false;
    const bool last = stop + 1 == e;
    if (last && buffer_pos_ + end_ < size_) return false;  // a LF may follow
    out.emplace_back(p, static_cast<std::size_t>(stop - p));
    cursor_ = static_cast<std::size_t>(stop + 1 - b);
    if (!last && stop[1] == '\n') ++cursor_;
    views_here = true;
    return true;
  };
  // The line ends in the buffer (or the file does): line() reads no further than the buffer.
  auto in_buffer = [&] {
    const char* e = buffer_.data() + end_;
    const void* cr = std::memchr(buffer_.data() + cursor_, '\r', end_ - cursor_);
    return (cr != nullptr && static_cast<const char*>(cr) + 1 < e) || buffer_pos_ + end_ >= size_;
  };
  std::size_t n = 0;
  for (; n < max; ++n) {
    // The views hold the buffer until the next call: a batch ends where the buffer's lines
    // do. (The end-of-file test may read the last byte into the buffer.)
    if (views_here && cursor_ == end_ && buffer_pos_ + end_ < size_) break;
    require_open();
    if (position() >= size_ || (size_ - position() == 1 && eof())) break;
    if (view()) {
      // Then the lines that end in the buffer before its last byte, with at least two bytes
      // of the file after them (so that the file is not at its end), in one sweep.
      const char* b = buffer_.data();
      const char* p = b + cursor_;
      const char* const last = b + end_ - 1;
      if (max - n > kMinSplitLines) {
        p = split_lines(p, last, max - n - 1, out);
        n = out.size() - 1;  // the line of view() is counted when the loop goes on
      }
      while (n + 1 < max && p < last && buffer_pos_ + static_cast<std::size_t>(p - b) + 1 < size_) {
        const char* stop = find_cr_or_nul(p, last);
        if (stop == last || *stop != '\r' || static_cast<std::size_t>(stop - p) > kMaxItem) break;
        out.emplace_back(p, static_cast<std::size_t>(stop - p));
        p = stop + 1;
        if (*p == '\n') ++p;
        ++n;
      }
      cursor_ = static_cast<std::size_t>(p - b);
      continue;
    }
    if (!in_buffer()) {
      // The line runs past the end of the buffer: the next call brings the rest of it in.
      if (views_here) break;
      refill();
      if (view()) continue;
    }
    // NULs, an overlong line, the last line: as line() reads them. Only a line longer than
    // the buffer makes line() read more, and then no view points into the buffer.
    if (copies == line_store_.size()) line_store_.emplace_back();
    try {
      line(line_store_[copies]);
    } catch (...) {
      // The good lines first: line() left the position at the start of this one, which the
      // next call reads again, raising the error.
      if (n == 0) throw;
      break;
    }
    out.emplace_back(line_store_[copies++]);
  }
  return n;
}

}  // namespace morlan
