/*
 * Gives the checks their shared tools: readable forms of bytes and numbers, exact comparison, and
 * files in one folder per process. Trouble in setting up a file aborts at once, so that it is not
 * mistaken for a property that failed.
 */
#include "checks_common.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace morlan::fuzz::detail {
namespace {

// A folder for the files of one process, removed when the process ends normally.
class Scratch {
 public:
  Scratch() {
    // mkdtemp replaces the X's in place, so it needs a buffer it may write to, and pattern then
    // holds the real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "morlan-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern;
  }
  ~Scratch() {
    // The error code keeps remove_all from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the folder a second time, while the other object still uses it.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

std::string hex_of(std::string_view bytes, std::size_t max) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The backslash is escaped as well, as \x5c, so that an escape in the output cannot be
    // confused with the same characters in the input.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  if (bytes.size() > max) out += "...";
  return out;
}

std::string ld_text(long double v) {
  char buf[64];
  // The hexadecimal form is exact, so values that differ only in the last bit can be told apart.
  std::snprintf(buf, sizeof buf, "%.21Lg (%La)", v, v);
  return buf;
}

// The x87 format fills 10 bytes; the rest of a long double is padding whose content means nothing.
bool same_bits(long double a, long double b) { return std::memcmp(&a, &b, 10) == 0; }
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

const std::filesystem::path& scratch() {
  // Made on the first call and destroyed at normal exit.
  static Scratch s;
  return s.path();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::abort();
  }
  while (!bytes.empty()) {
    // One write may take only part of the bytes, so the loop goes on with the rest, and a call cut
    // short by a signal is repeated.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::perror(path.c_str());
      std::abort();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // No result means that the file could not be opened; an empty file gives an empty string.
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool allowed(std::string_view key) {
  const char* env = std::getenv("MORLAN_FUZZ_ALLOW");
  if (env == nullptr) return false;
  std::string_view list(env);
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    // Whole items must match, without trimming. For the last item comma is npos and substr takes
    // all that is left.
    if (list.substr(0, comma) == key) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace morlan::fuzz::detail
