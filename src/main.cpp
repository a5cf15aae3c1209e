// Morlan: GSI 50 m mesh elevations to topographic openness maps, in one console run.
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <malloc.h>
#include <unistd.h>

#include "extraction/dialogue.hpp"
#include "maps/maps.hpp"
#include "run/console_observer.hpp"
#include "run/run_sequence.hpp"
#include "runtime/channels.hpp"
#include "runtime/error_catalogue.hpp"
#include "runtime/codepage.hpp"
#include "runtime/console.hpp"
#include "runtime/frame.hpp"

static_assert(LDBL_MANT_DIG == 64, "Morlan computes with the x87 64-bit significand");

namespace morlan {
namespace {

constexpr const char* module_name = "Morlan";

void report_error(const RunError& e) {
  std::string line = "\r\n" + std::string(module_name) + " [" +
                     std::to_string(frame::statement()) + codepage::sjis("行]:エラー[") +
                     std::to_string(e.number()) + "]";
  if (const char* text = error_catalogue::japanese(e.number())) {
    line += "\r\n" + codepage::sjis(text);
    if (!e.file().empty()) line += codepage::sjis("：") + e.file();
  }
  console::write(line);
  console::wait_key();
}

void report_break() {
  console::write(codepage::sjis("\r\n中断しました") + " " + module_name + "[" +
                 std::to_string(frame::statement()) + codepage::sjis("行]") + " ");
  console::wait_key();
}

// The console session: the dialogue, then the run. The grid is made first, so that a machine
// without the memory for it stops before the first question.
RunOutcome console_session() {
  frame::set_statement(stmt::start);
  auto grid = make_elevation_grid();
  const RunParameters p = PARAMETER_DIALOGUE();
  ConsoleObserver console_run;
  return run_phases(p, console_run, std::move(grid));
}

// Every end goes through here: channels are flushed and closed (with their closing bytes)
// before anything is shown, so a report never stands between the operator and the files.
int run() {
  try {
    try {
      console::start();
      if (console_session() == RunOutcome::grid_too_large) {
        // The size-limit prompt was answered: the run ends there.
        close_all_channels();
        return 1;
      }
      // A break typed while the closing prompt waited is honoured like at every other prompt.
      frame::check();
      close_all();
      return 0;
    } catch (const std::bad_alloc&) {
      throw RunError(7);
    }
  } catch (const RunError& e) {
    close_all_channels();
    try {
      report_error(e);
    } catch (...) {
      // A second error while the report is shown is ignored.
    }
    // Told to stop while the report waited: the run ends as a hang-up ends it.
    return frame::hangup_pending() ? frame::hangup_exit_code() : 1;
  } catch (const BreakRequested&) {
    close_all_channels();
    try {
      report_break();
    } catch (...) {
    }
    return frame::hangup_pending() ? frame::hangup_exit_code() : 130;
  } catch (const RunEnd& end) {
    close_all_channels();
    return end.exit_code;
  } catch (const std::exception&) {
    close_all_channels();
    std::string text = codepage::sjis("続行不可能なエラーが発生しました ") + module_name + " [" +
                       std::to_string(frame::statement()) + codepage::sjis("行]") + "\r\n";
    text = codepage::to_edge(text);
    (void)!::write(2, text.data(), text.size());
    return 1;
  }
}

}  // namespace
}  // namespace morlan

// The image writer, for other programs that load it from the executable. Returns 0, or the
// number of the run-time error that stopped it (its channels are closed by then).
extern "C" __attribute__((visibility("default"))) int MAKE_BMP(
    const char* base_name, const char* tag, const std::int16_t* rows, const std::int16_t* cols,
    const double* west, const double* east, const double* south, const double* north) {
  try {
    morlan::ConsoleObserver console_run;
    morlan::MAKE_BMP(base_name, tag, *rows, *cols, *west, *east, *south, *north, console_run);
    return 0;
  } catch (const morlan::RunError& e) {
    morlan::close_all_channels();
    return e.number();
  } catch (...) {
    morlan::close_all_channels();
    return 7;
  }
}

int main() {
  // The worker threads hand their record buffers to one another; with one heap for all, what
  // one frees another reuses, and memory stays near what the phases hold.
  mallopt(M_ARENA_MAX, 1);
  const int code = morlan::run();
  morlan::console::finish();
  return code;
}
