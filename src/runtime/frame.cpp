/*
 * Keeps the statement number and the operator's pending requests in process-wide variables. The
 * request functions only set flags; the exceptions are thrown later, when running code calls
 * check().
 */
#include "runtime/frame.hpp"

#include <atomic>
#include <csignal>

namespace morlan {

RunError::RunError(int number, std::string file)
    : number_(number), file_(std::move(file)), what_("run-time error " + std::to_string(number)) {
  if (!file_.empty()) what_ += " (" + file_ + ")";
}

void raise_error(int number) { throw RunError(number); }

void raise_file_error(int number, std::string_view file) {
  throw RunError(number, std::string(file));
}

namespace frame {
namespace {
std::atomic<unsigned> statement_no{0};
volatile std::sig_atomic_t break_flag = 0;
volatile std::sig_atomic_t hangup_flag = 0;
}  // namespace

void set_statement(unsigned n) noexcept { statement_no.store(n, std::memory_order_relaxed); }
unsigned statement() noexcept { return statement_no.load(std::memory_order_relaxed); }
void request_break() noexcept { break_flag = 1; }
void request_hangup(int exit_code) noexcept {
  // The exit code doubles as the flag, so 0 means none pending. Once 143 is stored, a later 1
  // leaves it at 143.
  if (hangup_flag == 0) hangup_flag = exit_code;
}
bool break_pending() noexcept { return break_flag != 0; }
bool hangup_pending() noexcept { return hangup_flag != 0; }
int hangup_exit_code() noexcept { return hangup_flag; }
// Drops a pending break or hang-up; for the tests (tests/support/internals.hpp).
void clear_requests() noexcept {
  break_flag = 0;
  hangup_flag = 0;
}

sigset_t request_signals() noexcept {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGHUP);
  sigaddset(&s, SIGTERM);
  return s;
}

void check() {
  // A hang-up goes before a break and stays set, so a later check throws again; a break is cleared
  // first and throws once.
  if (hangup_flag) throw RunEnd{hangup_flag};
  if (break_flag) {
    break_flag = 0;
    throw BreakRequested{};
  }
}

}  // namespace frame
}  // namespace morlan
