// Running the real program the way an operator does: answers on standard input, or a
// pseudo-terminal where the terminal matters.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace morlan::testing {

// A fresh temporary folder, removed with its contents at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int exit_code = -1;  // 128 + signal when killed by a signal
  std::string out;     // standard output, as bytes
  std::string err;     // standard error
};

// Runs morlan in dir with answers on standard input (a pipe, closed after the answers).
// env entries are NAME=VALUE and replace the defaults (LC_ALL=C, a minimal PATH).
RunResult run_morlan(const std::filesystem::path& dir, std::string_view answers,
                     const std::vector<std::string>& env = {});

// Runs any program the same way (for the generator and the readers).
RunResult run_program(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                      std::string_view input = {}, const std::vector<std::string>& env = {});

// Why no pseudo-terminal can be had here (a container or chroot without /dev/pts), or empty.
std::string pty_unavailable();
// Skips the test where no pseudo-terminal can be had, with the reason.
#define MORLAN_SKIP_WITHOUT_PTY()                                                        \
  do {                                                                                   \
    if (const std::string why = ::morlan::testing::pty_unavailable(); !why.empty())     \
      GTEST_SKIP() << why;                                                               \
  } while (false)

// morlan on a pseudo-terminal.
class PtySession {
 public:
  PtySession(const std::filesystem::path& dir, const std::vector<std::string>& env = {});
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  void send(std::string_view bytes);
  // Reads until the output so far contains text; false on timeout or end of output.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void signal(int sig);
  // Waits for the process to end and returns its exit code (128 + signal when killed).
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  const std::string& output() const { return output_; }
  int pid() const { return pid_; }

 private:
  int master_ = -1;
  int pid_ = -1;
  std::string output_;
};

std::string read_file(const std::filesystem::path& p);
// How often text stands in s.
std::size_t count_of(std::string_view s, std::string_view text);
void write_file(const std::filesystem::path& p, std::string_view bytes);
// A Shift-JIS text from a UTF-8 literal, for comparing console output in the C locale.
std::string sjis(std::string_view utf8);

}  // namespace morlan::testing
