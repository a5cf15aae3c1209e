// The run frame: the one error type, the statement number that every report names,
// and the break and hang-up requests that long loops check.
#pragma once

#include <csignal>
#include <exception>
#include <string>
#include <string_view>

namespace morlan {

// A numbered run-time error. It ends the run through the one report.
class RunError : public std::exception {
 public:
  explicit RunError(int number, std::string file = {});
  int number() const noexcept { return number_; }
  // Shift-JIS name of the file concerned, empty when no file is concerned.
  const std::string& file() const noexcept { return file_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  int number_;
  std::string file_;
  std::string what_;
};

[[noreturn]] void raise_error(int number);
[[noreturn]] void raise_file_error(int number, std::string_view file);

// Ends the run without a report: a distance choice outside 1..3 (0), the size-limit
// prompt (1), a console that was closed or reached its end (1).
struct RunEnd {
  int exit_code;
};

// Thrown at a check point once the operator has pressed the break key.
struct BreakRequested {};

namespace frame {

// The statement being executed; every report names it.
void set_statement(unsigned n) noexcept;
unsigned statement() noexcept;

// Called from signal handlers. A hang-up ends the run as a closed console does, with its
// exit code: 1 when the console went away, 143 when the run was told to stop (SIGTERM). The
// first hang-up stands.
void request_break() noexcept;
void request_hangup(int exit_code = 1) noexcept;
bool break_pending() noexcept;
bool hangup_pending() noexcept;
// The exit code of the pending hang-up, 0 when there is none.
int hangup_exit_code() noexcept;

// Between statements: a pending break throws BreakRequested, a hang-up RunEnd with its exit
// code.
void check();

// The signals that make these requests (SIGINT, SIGHUP, SIGTERM), for the masks of the thread
// that waits for the operator and of the threads that must leave them to it.
sigset_t request_signals() noexcept;

}  // namespace frame

// Statement numbers, stable from release to release so that a report identifies the
// failing step. Numbered like the lines of a listing.
namespace stmt {
inline constexpr unsigned start = 10;
inline constexpr unsigned title = 20;
inline constexpr unsigned ask_drive = 30;
inline constexpr unsigned ask_ymax = 60;
inline constexpr unsigned ask_ymin = 70;
inline constexpr unsigned ask_xmax = 80;
inline constexpr unsigned ask_xmin = 90;
inline constexpr unsigned ask_distance = 100;
inline constexpr unsigned ask_out_name = 110;

inline constexpr unsigned extract_create = 200;
inline constexpr unsigned catalogue_open = 210;
inline constexpr unsigned catalogue_read = 220;
inline constexpr unsigned sheet_open = 230;
inline constexpr unsigned sheet_read = 240;
inline constexpr unsigned point_write = 250;
inline constexpr unsigned extract_close = 260;

inline constexpr unsigned range_open = 300;
inline constexpr unsigned range_read = 310;
inline constexpr unsigned range_size = 320;
inline constexpr unsigned size_prompt = 330;
inline constexpr unsigned grid_open = 340;
inline constexpr unsigned grid_create = 350;
inline constexpr unsigned grid_read = 360;
inline constexpr unsigned grid_write = 370;
inline constexpr unsigned grid_store = 380;
inline constexpr unsigned grid_close = 390;

inline constexpr unsigned openness_open = 400;
inline constexpr unsigned openness_create = 410;
inline constexpr unsigned openness_read = 420;
inline constexpr unsigned openness_compute = 430;
inline constexpr unsigned openness_write = 440;
inline constexpr unsigned openness_close = 450;
inline constexpr unsigned extremes_open = 460;
inline constexpr unsigned extremes_read = 470;

inline constexpr unsigned bin_open = 500;
inline constexpr unsigned bin_read = 510;
inline constexpr unsigned bin_compute = 520;
inline constexpr unsigned bin_write = 530;
inline constexpr unsigned composite_open = 600;
inline constexpr unsigned composite_read = 610;
inline constexpr unsigned composite_compute = 620;
inline constexpr unsigned composite_write = 630;
inline constexpr unsigned composite_delete = 640;

inline constexpr unsigned bmp_count = 700;
inline constexpr unsigned bmp_levels = 710;
inline constexpr unsigned bmp_points = 720;
inline constexpr unsigned bmp_image = 730;
inline constexpr unsigned bmp_world = 740;
inline constexpr unsigned bmp_delete = 750;

inline constexpr unsigned point_delete = 800;
inline constexpr unsigned closing_report = 810;
inline constexpr unsigned final_prompt = 820;
}  // namespace stmt

}  // namespace morlan
