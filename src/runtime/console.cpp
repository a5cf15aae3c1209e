#include "runtime/console.hpp"

#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <csignal>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/codepage.hpp"
#include "runtime/frame.hpp"
#include "runtime/items.hpp"
#include "runtime/numtext.hpp"
#include "runtime/value_rules.hpp"

namespace morlan::console {
namespace {

constexpr std::size_t answer_limit = 255;  // Shift-JIS bytes of one answer line
// Bytes of one raw answer kept before the rest of the line is only counted: a UTF-8 character
// takes at most three bytes per Shift-JIS byte, so anything longer cannot fit anyway.
constexpr std::size_t raw_keep = 4 * answer_limit;

struct State {
  bool tty = false;
  std::uint16_t column = 0;
  std::string pending;  // bytes read from standard input beyond the current answer
  bool raw = false;
  termios saved{};
};
State state;

const std::string& retry_text() {
  static const std::string text = codepage::sjis("もう一度入力してください\r\n");
  return text;
}

void on_interrupt(int) { frame::request_break(); }
void on_hangup(int) { frame::request_hangup(); }
// kill and timeout stop a run the way closing its console does.
void on_terminate(int) { frame::request_hangup(128 + SIGTERM); }

// Everything goes out at once: the operator sees all output before any input starts. A
// console that no longer takes output has been closed, which ends the run.
void write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(1, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{1, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    throw RunEnd{1};
  }
}

void emit(std::string_view sjis_text) {
  write_all(codepage::to_edge(sjis_text));
}

// Column after raw text: bytes since its last line end, or added on when it has none.
void track_column(std::string_view text) {
  const std::size_t lf = text.rfind('\n');
  const std::size_t tail = lf == std::string_view::npos ? text.size() : text.size() - lf - 1;
  const unsigned base = lf == std::string_view::npos ? state.column : 0;
  state.column = static_cast<std::uint16_t>(base + tail);
}

void restore_mode() {
  if (!state.raw) return;
  while (::tcsetattr(0, TCSANOW, &state.saved) != 0 && errno == EINTR) {
  }
  state.raw = false;
}

struct RawMode {
  RawMode() {
    if (!state.tty || ::tcgetattr(0, &state.saved) != 0) return;
    termios t = state.saved;
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(0, TCSANOW, &t) == 0) state.raw = true;
  }
  ~RawMode() { restore_mode(); }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
};

enum class ReadResult { data, end, interrupted };

// Waits until standard input can be read. The run's signals are held off from the check for a
// hang-up to the wait, so that one arriving in between interrupts the wait instead of being
// missed; false when interrupted.
bool wait_readable() {
  const sigset_t run_signals = frame::request_signals();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &run_signals, &old);
  bool readable = !frame::hangup_pending();
  if (readable) {
    pollfd p{0, POLLIN, 0};
    readable = ::ppoll(&p, 1, nullptr, &old) >= 0 || errno != EINTR;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return readable;
}

// One read from standard input into pending. The interrupt key interrupts the read; the
// caller decides what it means there.
ReadResult read_some(std::size_t max) {
  char buf[4096];
  if (max > sizeof buf) max = sizeof buf;
  for (;;) {
    if (!wait_readable()) return ReadResult::interrupted;
    const ssize_t n = ::read(0, buf, max);
    if (n > 0) {
      state.pending.append(buf, static_cast<std::size_t>(n));
      return ReadResult::data;
    }
    if (n == 0) return ReadResult::end;
    if (errno == EINTR) return ReadResult::interrupted;
    if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
    // EIO after a hang-up, or no standard input at all: nothing more will come.
    return ReadResult::end;
  }
}

struct RawAnswer {
  std::string bytes;
  bool too_long = false;
};

void keep(RawAnswer& a, std::string_view chunk) {
  for (char ch : chunk) {
    if (ch == '\0') continue;
    if (a.bytes.size() < raw_keep) {
      a.bytes.push_back(ch);
    } else {
      a.too_long = true;
    }
  }
}

// Reads one answer line up to LF. A closed console (end of input before anything was typed,
// or a hang-up) ends the run; the interrupt key is left pending for the caller's check.
RawAnswer read_line() {
  RawAnswer a;
  bool typed = false;
  bool ended_by_lf = false;
  for (;;) {
    if (frame::hangup_pending()) throw RunEnd{frame::hangup_exit_code()};
    const std::size_t lf = state.pending.find('\n');
    if (lf != std::string::npos) {
      keep(a, std::string_view(state.pending).substr(0, lf));
      state.pending.erase(0, lf + 1);
      ended_by_lf = true;
      break;
    }
    if (!state.pending.empty()) {
      typed = true;
      keep(a, state.pending);
      state.pending.clear();
    }
    const ReadResult r = read_some(4096);
    if (r == ReadResult::interrupted) continue;
    if (r == ReadResult::end) {
      if (!typed) throw RunEnd{1};
      break;
    }
  }
  if (!a.bytes.empty() && a.bytes.back() == '\r') a.bytes.pop_back();
  // A terminal echoes the Enter key itself; anything else gets the line end from us, so
  // a transcript keeps one prompt per line.
  if (!state.tty || !ended_by_lf) write_all("\r\n");
  state.column = 0;
  return a;
}

// Shows the prompt text (already complete, mark included) and reads answers until one
// fits the console: Shift-JIS and at most 255 bytes.
std::string ask(std::string_view prompt) {
  for (;;) {
    std::string out;
    items::append(out, state.column, prompt, Sep::none, true, 0);
    emit(out);
    const RawAnswer raw = read_line();
    if (!raw.too_long) {
      std::optional<std::string> text = codepage::from_edge(raw.bytes);
      if (text && text->size() <= answer_limit) return std::move(*text);
    }
    emit(retry_text());
  }
}

bool is_blank(char c) { return c == ' '; }
bool is_separator(char c) { return c == ',' || c == ':'; }

// Nearest integer with halves to even; nothing when it does not fit [lo, hi].
std::optional<long double> integral(long double v, long double lo, long double hi) {
  if (!std::isfinite(v)) return std::nullopt;
  const long double r = std::nearbyintl(v);  // the default rounding: halves to even
  if (r < lo || r > hi) return std::nullopt;
  return r;
}

// Stores a scanned decimal value; false when it does not fit the variable's type.
bool store_decimal(const FieldTarget& target, long double v) {
  struct Visitor {
    long double v;
    bool operator()(double* p) const {
      const double d = static_cast<double>(v);
      if (std::isinf(d)) return false;
      *p = d;
      return true;
    }
    bool operator()(float* p) const {
      const float f = static_cast<float>(v);
      if (std::isinf(f)) return false;
      *p = f;
      return true;
    }
    bool operator()(std::int16_t* p) const {
      const auto r = integral(v, std::numeric_limits<std::int16_t>::min(),
                              std::numeric_limits<std::int16_t>::max());
      if (!r) return false;
      *p = static_cast<std::int16_t>(*r);
      return true;
    }
    bool operator()(std::int32_t* p) const {
      const auto r = integral(v, std::numeric_limits<std::int32_t>::min(),
                              std::numeric_limits<std::int32_t>::max());
      if (!r) return false;
      *p = static_cast<std::int32_t>(*r);
      return true;
    }
    bool operator()(std::string*) const { return false; }
  };
  return std::visit(Visitor{v}, target);
}

// Stores a hexadecimal or octal value; one too large for the type is run-time error 6.
// Into a floating variable it is an integer constant: 16 bits when it fits them, else 32.
void store_radix(const FieldTarget& target, const numtext::RadixScan& r) {
  if (r.overflow) raise_error(6);
  struct Visitor {
    const numtext::RadixScan& r;
    std::int32_t constant() const { return radix_to_int(r, r.value <= 0xFFFF ? 16 : 32); }
    void operator()(double* p) const { *p = constant(); }
    void operator()(float* p) const { *p = static_cast<float>(constant()); }
    void operator()(std::int16_t* p) const { *p = static_cast<std::int16_t>(radix_to_int(r, 16)); }
    void operator()(std::int32_t* p) const { *p = radix_to_int(r, 32); }
    void operator()(std::string*) const {}
  };
  std::visit(Visitor{r}, target);
}

}  // namespace

void start() {
  codepage::init_from_locale();
  state.tty = ::isatty(0) == 1;
  state.column = 0;
  state.pending.clear();

  struct sigaction sa {};
  // One request at a time, so that the first hang-up keeps its exit code.
  sa.sa_mask = frame::request_signals();
  sa.sa_flags = 0;  // no restart: a waiting read must see the hang-up
  sa.sa_handler = on_interrupt;
  ::sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = on_hangup;
  ::sigaction(SIGHUP, &sa, nullptr);
  sa.sa_handler = on_terminate;
  ::sigaction(SIGTERM, &sa, nullptr);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &sa, nullptr);
  // A file that reaches the size limit fails its write (EFBIG), and the run ends through
  // the report like on a full disk instead of dying with the file cut.
  ::sigaction(SIGXFSZ, &sa, nullptr);
}

void print(std::string_view text, Sep sep) {
  std::string out;
  items::append(out, state.column, text, sep, true, 0);
  emit(out);
}

void print_int(std::int32_t v, Sep sep) {
  std::string text;
  items::append_int(text, v);
  print(text, sep);
}

void print_image(long double v, std::string_view image, Sep sep) {
  const numtext::Image img = numtext::parse_image(image);
  std::string text = img.before;
  numtext::append_image(text, v, img);
  text += img.after;
  // Only the line end is honoured after an image; zones do not apply.
  print(text, sep == Sep::line_end ? Sep::line_end : Sep::none);
}

void new_line() { print({}, Sep::line_end); }

std::string line_input(std::string_view prompt) { return ask(prompt); }

void field_input(std::string_view prompt, std::span<const FieldTarget> targets) {
  std::string shown(prompt);
  shown += "? ";
  for (;;) {
    const std::string line = ask(shown);
    if (take_fields(line, targets)) return;
    emit(retry_text());
  }
}

double input_double(std::string_view prompt) {
  double v = 0;
  const FieldTarget t[] = {&v};
  field_input(prompt, t);
  return v;
}

std::int16_t input_int16(std::string_view prompt) {
  std::int16_t v = 0;
  const FieldTarget t[] = {&v};
  field_input(prompt, t);
  return v;
}

std::string input_text(std::string_view prompt) {
  std::string v;
  const FieldTarget t[] = {&v};
  field_input(prompt, t);
  return v;
}

void write(std::string_view text) {
  emit(text);
  track_column(text);
}

void wait_key() {
  {
    // Raw before the prompt shows, so that the key is never echoed.
    RawMode raw;
    write(codepage::sjis("\r\n任意のキーを押してください"));
    // Any key will do; the interrupt key is a key too, and a hang-up or the end of input
    // leaves nobody to wait for.
    if (state.pending.empty()) (void)read_some(1);
    if (!state.pending.empty()) state.pending.erase(0, 1);
  }
  write("\r\n");
}

void finish() { restore_mode(); }

bool take_fields(std::string_view line, std::span<const FieldTarget> targets) {
  std::size_t pos = 0;
  const std::size_t end = line.size();
  bool field_left = true;  // a line holds at least one field, even when empty
  for (const FieldTarget& target : targets) {
    if (!field_left) return false;
    while (pos < end && is_blank(line[pos])) ++pos;
    const bool text = std::holds_alternative<std::string*>(target);
    if (text) {
      std::string value;
      if (pos < end && line[pos] == '"') {
        const std::size_t close = line.find('"', pos + 1);
        if (close == std::string_view::npos) {
          value.assign(line.substr(pos + 1));
          pos = end;
        } else {
          value.assign(line.substr(pos + 1, close - pos - 1));
          pos = close + 1;
          while (pos < end && is_blank(line[pos])) ++pos;
          if (pos < end && !is_separator(line[pos])) return false;
        }
      } else {
        std::size_t stop = pos;
        while (stop < end && !is_separator(line[stop])) ++stop;
        std::size_t last = stop;
        while (last > pos && is_blank(line[last - 1])) --last;
        value.assign(line.substr(pos, last - pos));
        pos = stop;
      }
      *std::get<std::string*>(target) = std::move(value);
    } else {
      if (pos < end && line[pos] == '"') return false;
      std::size_t stop = pos;
      while (stop < end && !is_blank(line[stop]) && !is_separator(line[stop])) ++stop;
      const std::string_view field = line.substr(pos, stop - pos);
      if (field.empty()) return false;
      pos = stop;
      while (pos < end && is_blank(line[pos])) ++pos;
      if (pos < end && !is_separator(line[pos])) return false;
      if (field.front() == '&') {
        const numtext::RadixScan r = numtext::scan_radix(field);
        if (!r.ok) return false;
        store_radix(target, r);
      } else {
        const numtext::Scan s = numtext::scan_number(field);
        if (!s.ok || !store_decimal(target, s.value)) return false;
      }
    }
    // Here pos is at a separator or at the end of the line.
    field_left = pos < end;
    if (field_left) ++pos;
  }
  return !field_left;
}

}  // namespace morlan::console
