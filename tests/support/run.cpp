/*
 * Runs programs as child processes, either over three pipes with the output collected until the
 * end, or on a pseudo-terminal that a test drives step by step; small helpers handle temporary
 * folders and files. Both ways prepare arguments and environment before forking, so the child just
 * resets its signals, changes folder and calls execve. run_program feeds and drains the pipes in
 * one poll loop, then hands the process to reap under the same deadline. In a PtySession, send
 * writes to the master side, wait_for and wait_exit gather what comes back in output_, and the
 * destructor kills a program that is still running.
 */
#include "support/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "runtime/codepage.hpp"

namespace morlan::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A stuck program must not hang the test run forever; this is far beyond any real run.
constexpr auto kill_timeout = std::chrono::seconds(300);

// Takes the reason from errno, so call it before anything else can change that.
[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The defaults, with the caller's entries replacing those of the same name.
std::vector<std::string> environment(const std::vector<std::string>& extra) {
  // The child gets this list alone and inherits nothing from the test's own environment. When
  // extra names a variable twice, the later entry wins, because the first has already joined env.
  std::vector<std::string> env = {"LC_ALL=C", "PATH=/usr/bin:/bin"};
  for (const std::string& entry : extra) {
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (std::string& e : env) {
      if (e.substr(0, e.find('=')) == name) {
        e = entry;
        replaced = true;
      }
    }
    if (!replaced) env.push_back(entry);
  }
  return env;
}

// execve does no search of its own, so the name is looked up here, in the PATH the child will get
// rather than the test's. A name with a slash is taken as it is.
std::string find_in_path(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  std::string path = "/usr/bin:/bin";
  for (const std::string& e : env) {
    if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
  }
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return program;
}

// The pointers refer into the strings of v, which must stay alive and unchanged until execve. The
// closing null is how execve finds the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Death by a signal is reported as shells do it: SIGKILL, number 9, gives 137.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Never negative, since poll would take a negative timeout as waiting without limit.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for the child, killing it once the deadline has passed.
int reap(int pid, Clock::time_point deadline) {
  int status = 0;
  for (;;) {
    // Polling with WNOHANG every 2 ms lets the deadline be checked, which a blocking waitpid would
    // not allow.
    const int r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return exit_code_of(status);
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // After SIGKILL the blocking wait is short, and it also collects the process so that no
      // zombie is left.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return exit_code_of(status);
    }
    ::usleep(2000);
  }
}

// Signals the program expects at their defaults, whatever the test process has set.
void reset_child_signals() {
  // Ignored signals and the signal mask survive execve. run_program ignores SIGPIPE before it
  // forks, so without this the program would start with SIGPIPE ignored as well.
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGPIPE, SIGINT, SIGHUP, SIGTERM}) ::sigaction(sig, &sa, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name only after
  // the call.
  std::string pattern = (std::filesystem::temp_directory_path() / "morlan-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form does not throw on a file system error, which would end the process if it
  // left a destructor.
  std::filesystem::remove_all(path_, ec);
}

RunResult run_program(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                      std::string_view input, const std::vector<std::string>& env) {
  if (argv.empty()) throw std::invalid_argument("run_program: no program");
  std::vector<std::string> env_strings = environment(env);
  std::vector<std::string> args = argv;
  const std::string program = find_in_path(args[0], env_strings);
  std::vector<char*> c_args = c_strings(args);
  std::vector<char*> c_env = c_strings(env_strings);
  // Made before the fork as well: in a process with several threads, only async-signal-safe calls
  // are sure to work in the child.
  const std::string work = dir.string();

  // The program may stop reading before all input is written.
  ::signal(SIGPIPE, SIG_IGN);

  int in[2], out[2], err[2];
  // With O_CLOEXEC the program keeps just the copies dup2 makes on 0, 1 and 2. If it also held the
  // write end of its own input, it would never read end of file there.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    fail("pipe2");
  }
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    reset_child_signals();
    // Exit code 126 means the folder could not be entered, 127 that execve failed. _exit leaves
    // out the exit handlers and buffered output copied from the test process.
    if (::chdir(work.c_str()) != 0) ::_exit(126);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(program.c_str(), c_args.data(), c_env.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Non-blocking, because a large input could fill its pipe while the child waits for room in a
  // full output pipe, and both sides would then stand still.
  int in_fd = in[1];
  ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);

  const auto deadline = Clock::now() + kill_timeout;
  RunResult result;
  std::size_t written = 0;
  int out_fd = out[0], err_fd = err[0];
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  // Runs until both outputs reach end of file, whether or not all input was taken. That end comes
  // only once no process holds a write end, hence the closes after the fork.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    // The entries are packed, so positions shift: once the input is closed, out is entry 0 and err
    // entry 1. An index of -1 means the descriptor is not polled this round.
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in_fd >= 0) {
      idx_in = static_cast<int>(n);
      fds[n++] = {in_fd, POLLOUT, 0};
    }
    if (out_fd >= 0) {
      idx_out = static_cast<int>(n);
      fds[n++] = {out_fd, POLLIN, 0};
    }
    if (err_fd >= 0) {
      idx_err = static_cast<int>(n);
      fds[n++] = {err_fd, POLLIN, 0};
    }
    const int ms = remaining_ms(deadline);
    // Leaving at the deadline is enough, as reap then kills the child.
    if (ms == 0) break;
    const int r = ::poll(fds, n, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    // A child that has closed its input shows up as POLLERR; the write then fails with EPIPE and
    // the end is closed below.
    if (idx_in >= 0 && fds[idx_in].revents != 0) {
      const ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    char buf[65536];
    for (auto [idx, fd, sink] :
         {std::tuple{idx_out, &out_fd, &result.out}, std::tuple{idx_err, &err_fd, &result.err}}) {
      // Tests for any event, not POLLIN alone: a hang-up must lead to a read too, which returns
      // the remaining bytes and finally 0.
      if (idx < 0 || fds[idx].revents == 0) continue;
      const ssize_t got = ::read(*fd, buf, sizeof buf);
      if (got > 0) {
        sink->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(*fd);
        *fd = -1;
      }
    }
  }
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) ::close(fd);
  }
  result.exit_code = reap(pid, deadline);
  return result;
}

RunResult run_morlan(const std::filesystem::path& dir, std::string_view answers,
                     const std::vector<std::string>& env) {
  return run_program({MORLAN_EXE}, dir, answers, env);
}

PtySession::PtySession(const std::filesystem::path& dir, const std::vector<std::string>& env) {
  std::vector<std::string> env_strings = environment(env);
  std::vector<std::string> args = {MORLAN_EXE};
  std::vector<char*> c_args = c_strings(args);
  std::vector<char*> c_env = c_strings(env_strings);
  const std::string work = dir.string();

  // The child gets the slave side as its controlling terminal and as descriptors 0, 1 and 2; the
  // parent keeps the master.
  const pid_t pid = ::forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid < 0) fail("forkpty");
  if (pid == 0) {
    reset_child_signals();
    if (::chdir(work.c_str()) != 0) ::_exit(126);
    ::execve(c_args[0], c_args.data(), c_env.data());
    ::_exit(127);
  }
  // Close-on-exec is set on the master next, so that programs started later do not hold this
  // terminal open.
  pid_ = pid;
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
}

std::string pty_unavailable() {
  // Tried once and remembered for later calls; an empty text means pseudo-terminals work.
  static const std::string why = [] {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
      return std::string("forkpty: ") + std::strerror(errno) + " (no pseudo-terminal here)";
    ::close(master);
    ::close(slave);
    return std::string();
  }();
  return why;
}

PtySession::~PtySession() {
  if (pid_ > 0) {
    int status = 0;
    // A result of 0 means still running. If the program has already ended, this call has collected
    // it.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  if (master_ >= 0) ::close(master_);
}

void PtySession::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      // A write may take only part of the bytes; the rest goes out in the next round.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EINTR) {
      fail("write to pseudo-terminal");
    }
  }
}

bool PtySession::wait_for(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Searches everything gathered so far, and a match is not removed: waiting again for a text
    // that was already shown returns at once.
    if (output_.find(text) != std::string::npos) return true;
    if (master_ < 0) return false;
    pollfd p{master_, POLLIN, 0};
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    const ssize_t got = ::read(master_, buf, sizeof buf);
    if (got > 0) {
      output_.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      // EIO: the program has closed its side.
      return output_.find(text) != std::string::npos;
    }
  }
}

void PtySession::signal(int sig) {
  // The guard matters after wait_exit has set pid_ to -1, because kill with -1 signals every
  // process the user may reach.
  if (pid_ > 0) ::kill(pid_, sig);
}

int PtySession::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    // Keep the terminal drained so the program never blocks on its output.
    if (master_ >= 0) {
      pollfd p{master_, POLLIN, 0};
      // The 5 ms wait also paces the loop while the program is silent.
      if (::poll(&p, 1, 5) > 0) {
        char buf[4096];
        const ssize_t got = ::read(master_, buf, sizeof buf);
        if (got > 0) output_.append(buf, static_cast<std::size_t>(got));
      }
    }
    const int r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
  }
  // What the program wrote just before it ended is still in the terminal.
  if (master_ >= 0) {
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      // A zero timeout takes what is already there and stops as soon as nothing is left.
      if (::poll(&p, 1, 0) <= 0) break;
      char buf[4096];
      const ssize_t got = ::read(master_, buf, sizeof buf);
      if (got <= 0) break;
      output_.append(buf, static_cast<std::size_t>(got));
    }
  }
  const int code = exit_code_of(status);
  // The system may reuse a collected process number, so signal and the destructor must no longer
  // act on it.
  pid_ = -1;
  return code;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  // An empty file sets the failbit of s, but str() still returns an empty text.
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string sjis(std::string_view utf8) { return codepage::sjis(utf8); }

std::size_t count_of(std::string_view s, std::string_view text) {
  std::size_t n = 0;
  // Moving on by one character counts overlapping matches: "aa" occurs twice in "aaa".
  for (std::size_t at = s.find(text); at != std::string_view::npos; at = s.find(text, at + 1)) ++n;
  return n;
}

}  // namespace morlan::testing
