// The operator dialogue as the operator sees it: the program run with answers on standard
// input, and on a pseudo-terminal where the terminal's echo and the interrupt key matter.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/frame.hpp"
#include "support/run.hpp"

namespace morlan {
namespace {

namespace fs = std::filesystem;
using testing::sjis;

constexpr std::string_view title_1 = "国土地理院５０ｍメッシュ標高";
constexpr std::string_view title_2 = "　→　合成開度図（BMPファイル）　　　　計算・変換";
constexpr std::string_view ask_drive = "ＣＤドライブ（ 例　r: ）";
constexpr std::string_view range_1 = "切り出す範囲を指定してください";
constexpr std::string_view range_2 = "緯度方向最大2200ピクセル　経度方向最大2200ピクセルです。";
constexpr std::string_view ask_ymax = "ymax（緯度方向北側，十進数で）";
constexpr std::string_view ask_ymin = "ymin（緯度方向南側，十進数で）";
constexpr std::string_view ask_xmax = "xmax（経度方向東側，十進数で）";
constexpr std::string_view ask_xmin = "xmin（経度方向西側，十進数で）";
constexpr std::string_view ask_distance = "開度距離　1:500m,2:1000m,3:250m (1-3) ";
constexpr std::string_view ask_name = "新しいファイル名";
constexpr std::string_view retry = "もう一度入力してください";

// Answers for ymax, ymin, xmax and xmin, in the order they are asked. They pass both window
// checks: 35.75 is above 35.667 with a sum under 100, and 139.875 is above 139.75 with a sum over
// 200. Each ends in a line feed, so tests can splice the string between other answers.
const std::string window = "35.75\n35.667\n139.875\n139.75\n";

// What the console shows with answers on a pipe: every answer is followed by the line end
// the program writes itself.
class Expected {
 public:
  explicit Expected(bool utf8) : utf8_(utf8) {}
  // The literals here are UTF-8, so they go out unchanged in the UTF-8 locale and are converted to
  // Shift-JIS for the C locale.
  std::string text(std::string_view s) const { return utf8_ ? std::string(s) : sjis(s); }
  Expected& line(std::string_view s) {
    out_ += text(s) + "\r\n";
    return *this;
  }
  // Same bytes as line(), because a pipe echoes nothing and only the program's line end follows
  // the prompt. The separate name marks where an answer is consumed.
  Expected& line_input(std::string_view prompt) { return line(prompt); }
  // Field prompts carry "? " after the text, which line prompts do not.
  Expected& field_input(std::string_view prompt) {
    out_ += text(prompt) + "? \r\n";
    return *this;
  }
  Expected& retried() { return line(retry); }
  // Consumes one answer, the drive; the two range lines that follow ask nothing.
  Expected& head() {
    return line(title_1).line(title_2).line_input(ask_drive).line(range_1).line(range_2);
  }
  Expected& window() {
    return field_input(ask_ymax).field_input(ask_ymin).field_input(ask_xmax).field_input(ask_xmin);
  }
  const std::string& str() const { return out_; }

 private:
  bool utf8_;
  std::string out_;
};

struct Locale {
  const char* lc_all;
  bool utf8;
};
const Locale locales[] = {{"C", false}, {"C.UTF-8", true}};

std::vector<std::string> env_for(const Locale& l) { return {std::string("LC_ALL=") + l.lc_all}; }

// A default-constructed iterator is the end iterator, so equality means there is no entry at all.
// A path that cannot be opened throws instead of returning false.
bool is_empty_dir(const fs::path& p) {
  return fs::directory_iterator(p) == fs::directory_iterator();
}

TEST(Dialogue, EveryTextThenTheMissingCatalogue) {
  for (const Locale& l : locales) {
    SCOPED_TRACE(l.lc_all);
    testing::TempDir dir;
    // "nodisc" is taken as the drive without complaint, "1" as the distance. "r:" is refused as a
    // file name, which gives the one retry expected below, and "out" is then accepted.
    const auto r =
        testing::run_morlan(dir.path(), "nodisc\n" + window + "1\nr:\nout\n", env_for(l));
    Expected e(l.utf8);
    e.head()
        .window()
        .field_input(ask_distance)
        .field_input(ask_name)
        .retried()
        .field_input(ask_name);
    // Must stop the test here: the substr() for the remainder throws if the output is shorter than
    // the expected dialogue.
    ASSERT_GE(r.out.size(), e.str().size()) << r.out;
    EXPECT_EQ(r.out.substr(0, e.str().size()), e.str());

    // Past the dialogue the drive is looked at: no catalogue there.
    const std::string rest = r.out.substr(e.str().size());
    // The statement number between "Morlan [" and the closing bracket is left open; only the text
    // around it and error 63 are fixed.
    EXPECT_NE(rest.find("\r\nMorlan ["), std::string::npos) << rest;
    EXPECT_NE(rest.find(e.text("行]:エラー[63]")), std::string::npos) << rest;
    const std::string wait = e.text("\r\n任意のキーを押してください") + "\r\n";
    // Keeps the unsigned subtraction on the next line from wrapping around.
    ASSERT_GE(rest.size(), wait.size());
    EXPECT_EQ(rest.substr(rest.size() - wait.size()), wait);
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_TRUE(fs::exists(dir / "point.txt"));
    const std::string points = testing::read_file(dir / "point.txt");
    EXPECT_TRUE(points.empty() || points == "\x1A") << points.size() << " bytes";
  }
}

TEST(Dialogue, DistanceOutsideTheChoicesEndsAtOnce) {
  for (const char* choice : {"0", "4", "-1"}) {
    SCOPED_TRACE(choice);
    testing::TempDir dir;
    // "name" stays unread. The exact comparison of the output would expose a file name prompt, a
    // retry or an error report after the distance answer.
    const auto r = testing::run_morlan(dir.path(), "r:\n" + window + choice + "\nname\n");
    Expected e(false);
    e.head().window().field_input(ask_distance);
    EXPECT_EQ(r.out, e.str());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(is_empty_dir(dir.path()));
  }
}

TEST(Dialogue, AnswersThatDoNotFitAreAskedAgain) {
  // Line input: more than 255 bytes; field input: fields left over, nothing, no number,
  // a value beyond the 16-bit range.
  testing::TempDir dir;
  // The 256-byte drive is refused and the 255-byte one accepted. Then "35.5,36", the empty line
  // and "abc" each fail at ymax before a good window follows. 70000 is asked again, while 0 fits
  // the range and ends the run.
  const auto r =
      testing::run_morlan(dir.path(), std::string(256, 'd') + "\n" + std::string(255, 'd') + "\n" +
                                          "35.5,36\n\nabc\n35.75\n35.667\n139.875\n"
                                          "139.75\n70000\n0\n");
  Expected e(false);
  e.line(title_1).line(title_2).line_input(ask_drive).retried().line_input(ask_drive);
  e.line(range_1).line(range_2);
  // Covers the three refused ymax answers; the fourth ymax prompt, which gets 35.75, comes from
  // window() below.
  for (int i = 0; i < 3; ++i) e.field_input(ask_ymax).retried();
  e.window().field_input(ask_distance).retried().field_input(ask_distance);
  EXPECT_EQ(r.out, e.str());
  EXPECT_EQ(r.exit_code, 0);

  // In UTF-8 the answer must have a Shift-JIS form and fit 255 bytes after conversion.
  std::string kana_128;
  // Each kana takes two bytes in Shift-JIS, so 128 of them make 256, one over the limit.
  for (int i = 0; i < 128; ++i) kana_128 += "あ";
  // The first answer is a single four-byte emoji, which Shift-JIS cannot express.
  const auto u = testing::run_morlan(
      dir.path(), "\xF0\x9F\x98\x80\n" + kana_128 + "\nr:\n" + window + "0\n", {"LC_ALL=C.UTF-8"});
  Expected eu(true);
  eu.line(title_1).line(title_2).line_input(ask_drive).retried().line_input(ask_drive).retried();
  eu.line_input(ask_drive).line(range_1).line(range_2).window().field_input(ask_distance);
  EXPECT_EQ(u.out, eu.str());
  EXPECT_EQ(u.exit_code, 0);
}

TEST(Dialogue, RejectedWindowStartsAgainSilentlyAtYmax) {
  enum class Outcome { accepted, latitude_rejected, longitude_rejected };
  struct Case {
    const char* what;
    // Two answers where the latitudes are refused, since the longitudes are then not asked; four
    // otherwise. Surplus answers would be read as the next ymax.
    std::vector<const char*> answers;
    Outcome outcome;
  };
  // Latitudes pass when ymax is above ymin and their sum is at most 100; longitudes pass when xmax
  // is above xmin and their sum is at least 200. So 60.5 + 40 = 100.5 fails and 60 + 40 passes,
  // while 100.5 + 99.4 = 199.9 fails and 100.5 + 99.5 passes.
  const Case cases[] = {
      {"equal latitudes", {"35", "35"}, Outcome::latitude_rejected},
      {"latitudes swapped", {"35", "36"}, Outcome::latitude_rejected},
      {"longitudes as latitudes", {"140", "139"}, Outcome::latitude_rejected},
      {"latitude sum just over 100", {"60.5", "40"}, Outcome::latitude_rejected},
      {"latitude sum exactly 100", {"60", "40", "139.875", "139.75"}, Outcome::accepted},
      {"only order and sum are tested", {"80", "10", "139.875", "139.75"}, Outcome::accepted},
      {"latitudes as longitudes", {"36", "35", "36", "35"}, Outcome::longitude_rejected},
      {"equal longitudes", {"36", "35", "139", "139"}, Outcome::longitude_rejected},
      {"longitudes swapped", {"36", "35", "139", "140"}, Outcome::longitude_rejected},
      {"longitude sum exactly 200", {"36", "35", "100.5", "99.5"}, Outcome::accepted},
      {"longitude sum just under 200", {"36", "35", "100.5", "99.4"}, Outcome::longitude_rejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string answers = "r:\n";
    for (const char* a : c.answers) answers += std::string(a) + "\n";
    Expected e(false);
    e.head();
    switch (c.outcome) {
      case Outcome::accepted:
        break;
      case Outcome::latitude_rejected:
        // Refused after the second answer, so just two prompts appear before ymax is asked again,
        // with no retry message. The good window then answers the second round.
        e.field_input(ask_ymax).field_input(ask_ymin);
        answers += window;
        break;
      case Outcome::longitude_rejected:
        // The longitudes are judged after all four answers, so a whole round of prompts precedes
        // the restart, which goes back to ymax and not to xmax.
        e.window();
        answers += window;
        break;
    }
    // The round that is accepted: the case's own answers, or the good window added after a
    // refusal.
    e.window().field_input(ask_distance);
    answers += "0\n";
    testing::TempDir dir;
    const auto r = testing::run_morlan(dir.path(), answers);
    EXPECT_EQ(r.out, e.str());
    EXPECT_EQ(r.exit_code, 0);
  }
}

TEST(Dialogue, EndOfInputAtAPromptClosesTheConsole) {
  struct Case {
    std::string answers;
    std::string shown;  // the whole output, ending with the prompt left unanswered
  };
  // Expected puts a line end after every prompt, so the final unanswered prompt in each case is
  // appended by hand without one.
  const auto shown_up_to = [](auto&& build) {
    Expected e(false);
    build(e);
    return e.str();
  };
  const std::string head = shown_up_to([](Expected& e) { e.head(); });
  const Case cases[] = {
      {"", sjis(title_1) + "\r\n" + sjis(title_2) + "\r\n" + sjis(ask_drive)},
      {"r:\n", head + sjis(ask_ymax) + "? "},
      {"r:\n35.75\n35.667\n139.875\n", head + shown_up_to([](Expected& e) {
                                         e.field_input(ask_ymax).field_input(ask_ymin).field_input(
                                             ask_xmax);
                                       }) + sjis(ask_xmin) +
                                           "? "},
      {"r:\n" + window,
       head + shown_up_to([](Expected& e) { e.window(); }) + sjis(ask_distance) + "? "},
      {"r:\n" + window + "1\n",
       head + shown_up_to([](Expected& e) { e.window().field_input(ask_distance); }) +
           sjis(ask_name) + "? "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers);
    testing::TempDir dir;
    const auto r = testing::run_morlan(dir.path(), c.answers);
    EXPECT_EQ(r.out, c.shown);
    EXPECT_EQ(r.exit_code, 1);
    // Holds even after distance 1 was accepted: nothing is created before the file name is
    // answered.
    EXPECT_TRUE(is_empty_dir(dir.path()));
  }

  // A last answer without its line end still counts.
  testing::TempDir dir;
  // Exit code 0 and the line end after the distance prompt show that "0" was taken as an answer,
  // not as end of input.
  const auto r = testing::run_morlan(dir.path(), "r:\n" + window + "0");
  EXPECT_EQ(r.out, shown_up_to([](Expected& e) { e.head().window().field_input(ask_distance); }));
  EXPECT_EQ(r.exit_code, 0);
}

// A terminal turns every LF the program writes into CR LF; the echo of Enter is CR LF.
std::string on_terminal(std::string_view program_text) {
  std::string out;
  for (char c : program_text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(Dialogue, BreakKeyAtAPromptOnATerminal) {
  MORLAN_SKIP_WITHOUT_PTY();
  for (const Locale& l : locales) {
    SCOPED_TRACE(l.lc_all);
    const Expected e(l.utf8);
    testing::TempDir dir;
    testing::PtySession pty(dir.path(), env_for(l));
    // Waiting for each prompt before typing keeps the echo behind it; an answer sent early could
    // be echoed ahead of the prompt and break the adjacency checks below.
    ASSERT_TRUE(pty.wait_for(e.text(ask_drive))) << pty.output();
    pty.send("r:\r");
    ASSERT_TRUE(pty.wait_for(e.text(ask_ymax) + "? ")) << pty.output();
    pty.send("35.75\r");
    ASSERT_TRUE(pty.wait_for(e.text(ask_ymin) + "? ")) << pty.output();
    // The terminal's echo ends each answer line; the program adds no line end of its own.
    EXPECT_NE(pty.output().find(e.text(ask_drive) + "r:\r\n" + e.text(range_1)), std::string::npos)
        << pty.output();
    EXPECT_NE(pty.output().find(e.text(ask_ymax) + "? 35.75\r\n" + e.text(ask_ymin)),
              std::string::npos)
        << pty.output();

    // The key is taken while the answer is still awaited; the break follows the answer.
    pty.send("\x03");
    ASSERT_TRUE(pty.wait_for("^C")) << pty.output();
    pty.send("35.667\r");
    // The first line is the terminal's echo, already CR LF, so it stays outside on_terminal(). The
    // report names the statement whose prompt was waiting when the key came.
    const std::string report =
        "35.667\r\n" +
        on_terminal(e.text("\r\n中断しました Morlan[" + std::to_string(stmt::ask_ymin) +
                           "行] \r\n任意のキーを押してください"));
    ASSERT_TRUE(pty.wait_for(report)) << pty.output();
    // The break takes effect before the next prompt, although the ymin answer was complete.
    EXPECT_EQ(pty.output().find(e.text(ask_xmax)), std::string::npos);
    pty.send("x");
    // 130 is the shell convention for an interrupt: 128 plus signal number 2.
    EXPECT_EQ(pty.wait_exit(), 130);
    // After the key press only the program's line end follows. Matching the very end of the output
    // also shows that the "x" is not echoed.
    const std::string tail = report + "\r\r\n";
    ASSERT_GE(pty.output().size(), tail.size());
    EXPECT_EQ(pty.output().substr(pty.output().size() - tail.size()), tail);
    EXPECT_TRUE(is_empty_dir(dir.path()));
  }
}

}  // namespace
}  // namespace morlan
