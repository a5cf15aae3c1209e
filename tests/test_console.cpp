// Console rules: splitting an answer into fields, the item and separator rules, and the
// console's own reading and writing with standard input and output on files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/codepage.hpp"
#include "runtime/console.hpp"
#include "runtime/frame.hpp"
#include "runtime/items.hpp"
#include "support/internals.hpp"
#include "support/run.hpp"

namespace morlan {
namespace {

using testing::sjis;
using namespace std::string_literals;

// ---------------------------------------------------------------------------------------
// take_fields

using Value = std::variant<double, float, std::int16_t, std::int32_t, std::string>;

// The variables of one attempt: kinds d (double), f (single), i (16-bit), l (32-bit),
// s (text). They start from values no answer below produces.
struct Vars {
  // Works in two passes: the first fills values with one variable per letter of kinds, the second
  // points targets at them, so index i means the same variable in both vectors. A copy of a Vars
  // would still have targets pointing into the original.
  explicit Vars(std::string_view kinds) {
    for (char k : kinds) {
      switch (k) {
        case 'd':
          values.emplace_back(-777.0);
          break;
        case 'f':
          values.emplace_back(-777.0f);
          break;
        case 'i':
          values.emplace_back(std::int16_t{-777});
          break;
        case 'l':
          values.emplace_back(std::int32_t{-777});
          break;
        // A letter other than d, f, i or l also lands here, so a mistyped kind becomes a text
        // variable.
        default:
          values.emplace_back(std::string("unset"));
          break;
      }
    }
    // The pointers are taken only once values is complete, because emplace_back may reallocate and
    // move the elements.
    for (Value& v : values) {
      // The visit gives a pointer of the type the variant holds now, so take_fields writes into
      // the variant without changing which alternative is active.
      targets.push_back(std::visit([](auto& x) -> FieldTarget { return &x; }, v));
    }
  }
  std::vector<Value> values;
  // Points into values, which must not grow or switch alternatives while these are in use.
  std::vector<FieldTarget> targets;
};

// Used only for failure messages. std::to_string prints six decimals, so 35.7500001 shows as
// 35.750000 and two unequal doubles can look the same.
std::string show(const Value& v) {
  return std::visit(
      [](const auto& x) {
        // The choice has to be made at compile time, since std::to_string has no overload for
        // std::string.
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>) {
          return "\"" + x + "\"";
        } else {
          return std::to_string(x);
        }
      },
      v);
}

struct FieldCase {
  const char* kinds;
  std::string line;
  bool fits;
  std::vector<Value> expect;  // checked when the answer fits
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter of a
// failing case.
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.kinds << " [" << c.line << "]"; }

class TakeFields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(TakeFields, OneAttempt) {
  const FieldCase& c = GetParam();
  Vars v(c.kinds);
  const bool fits = console::take_fields(c.line, v.targets);
  ASSERT_EQ(fits, c.fits) << "answer [" << c.line << "] for " << c.kinds;
  // For a refused answer only the result is checked: fields ahead of the bad one may already have
  // been stored.
  if (!fits) return;
  ASSERT_EQ(v.values.size(), c.expect.size());
  for (std::size_t i = 0; i < c.expect.size(); ++i) {
    // Variants compare equal only when they hold the same alternative, so each expected value must
    // have the exact type of its kind: 0.1f for f, std::int16_t{2} for i.
    EXPECT_EQ(v.values[i], c.expect[i])
        << "field " << i << " of [" << c.line << "]: " << show(v.values[i]);
  }
}

// Some rows sit on an edge. "-32768.5" rounds to the even -32768 and fits, while "32767.5" rounds
// to 32768 and does not. "&HFFFF" is taken as a 16-bit pattern, so even a double gets -1, but
// "&H10000" gives 65536. "12abc" yields 12, yet "1 2" is refused. An empty last field suits a text
// variable ("35.5," for ds) but not a number ("1," for dd).
const FieldCase field_cases[] = {
    // One double.
    {"d", "  35.5  ", true, {35.5}},
    {"d", "35.7500001", true, {35.7500001}},
    {"d", "-1.5E3", true, {-1500.0}},
    {"d", "2D-3", true, {0.002}},
    {"d", "12abc", true, {12.0}},
    {"d", "12   ", true, {12.0}},
    {"d", ".", true, {0.0}},
    {"d", "35.5,36", false, {}},
    {"d", "35.5:36", false, {}},
    {"d", "35.5,", false, {}},
    {"d", "", false, {}},
    {"d", "   ", false, {}},
    {"d", "abc", false, {}},
    {"d", "-", false, {}},
    {"d", "1 2", false, {}},
    {"d", "- 5", false, {}},
    {"d", "\"12\"", false, {}},
    {"d", "1D400", false, {}},
    // Integers: nearest, halves to even; a value outside the type does not fit.
    {"i", "2.5", true, {std::int16_t{2}}},
    {"i", "3.5", true, {std::int16_t{4}}},
    {"i", "-2.5", true, {std::int16_t{-2}}},
    {"i", "2.51", true, {std::int16_t{3}}},
    {"i", "32767", true, {std::int16_t{32767}}},
    {"i", "-32768.5", true, {std::int16_t{-32768}}},
    {"i", "32767.5", false, {}},
    {"i", "70000", false, {}},
    {"i", "-32769", false, {}},
    {"l", "70000", true, {std::int32_t{70000}}},
    {"l", "-2147483648", true, {std::int32_t{-2147483647 - 1}}},
    {"l", "2147483647.5", false, {}},
    {"f", "0.1", true, {0.1f}},
    {"f", "1E39", false, {}},
    // Hexadecimal and octal.
    {"i", "&H7FFF", true, {std::int16_t{32767}}},
    {"i", "&hffff", true, {std::int16_t{-1}}},
    {"i", "&O17", true, {std::int16_t{15}}},
    {"l", "&HFFFFFFFF", true, {std::int32_t{-1}}},
    {"l", "&H10000", true, {std::int32_t{65536}}},
    {"d", "&H10", true, {16.0}},
    {"d", "&HFFFF", true, {-1.0}},
    {"d", "&H10000", true, {65536.0}},
    {"i", "&", false, {}},
    // Text: separators, quotation marks, blanks.
    {"s", "r:", false, {}},
    {"s", "a,b", false, {}},
    {"s", "x,", false, {}},
    {"s", "\"a,b\"", true, {std::string("a,b")}},
    {"s", "\"r:\"  ", true, {std::string("r:")}},
    {"s", "  \" padded \"", true, {std::string(" padded ")}},
    {"s", "\"a\" x", false, {}},
    {"s", "\"a\"b", false, {}},
    {"s", "\"open:ended", true, {std::string("open:ended")}},
    {"s", "  name  ", true, {std::string("name")}},
    {"s", "two words", true, {std::string("two words")}},
    {"s", "a\"b", true, {std::string("a\"b")}},
    {"s", "", true, {std::string()}},
    {"s", "\x96\xBC\x91\x4F", true, {std::string("\x96\xBC\x91\x4F")}},  // 名前
    // Several variables.
    {"ds", "35.5,name", true, {35.5, std::string("name")}},
    {"ds", "35.5:name", true, {35.5, std::string("name")}},
    {"ds", " 35.5 , \"a,b\" ", true, {35.5, std::string("a,b")}},
    {"ds", "35.5,", true, {35.5, std::string()}},
    {"ds", "35.5", false, {}},
    {"ds", "35.5,\"a\",", false, {}},
    {"dd", "1,2", true, {1.0, 2.0}},
    {"dd", "1 ,2", true, {1.0, 2.0}},
    {"dd", "1,", false, {}},
    {"dd", "1,,2", false, {}},
    {"dd", "1 2", false, {}},
    {"ss", ",x", true, {std::string(), std::string("x")}},
    {"il", "3:4", true, {std::int16_t{3}, std::int32_t{4}}},
};

// Without a name generator the cases are named by their index in field_cases, so a row inserted in
// the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Console, TakeFields, ::testing::ValuesIn(field_cases));

// Hexadecimal and octal values that are too large raise error 6, whereas a decimal such as 70000
// for a 16-bit variable just returns false. &H10000 and &O200000 are both 65536, the first value
// beyond 16 bits; &H100000000 is the first beyond 32 bits, a limit that holds for a double too.
TEST(TakeFieldsRadix, TooLargeForTheTypeIsOverflow) {
  const std::pair<const char*, const char*> cases[] = {
      {"i", "&H10000"}, {"i", "&O200000"}, {"l", "&H100000000"}, {"d", "&H100000000"}};
  for (const auto& [kinds, line] : cases) {
    Vars v(kinds);
    try {
      console::take_fields(line, v.targets);
      // Reached whenever take_fields returns at all, whether with true or false.
      ADD_FAILURE() << line << " for " << kinds << " was taken";
    } catch (const RunError& e) {
      EXPECT_EQ(e.number(), 6) << line;
    }
  }
}

// The first field stores 35.5, the second fails because x follows the closing quotation mark, and
// the third is never reached, so it keeps its starting text. The second variable is left
// unchecked.
TEST(TakeFieldsAssignment, FieldsBeforeTheFailureAreStored) {
  Vars v("dss");
  EXPECT_FALSE(console::take_fields("35.5,\"a\" x,b", v.targets));
  EXPECT_EQ(v.values[0], Value(35.5));
  EXPECT_EQ(v.values[2], Value(std::string("unset")));
}

// ---------------------------------------------------------------------------------------
// items::append

struct ItemCase {
  const char* what;
  // Column before the item; it is given separately and need not match the length of the output so
  // far.
  std::uint16_t column;
  std::string text;
  Sep sep;
  bool expand_tabs;
  // Columns in a line; 0 means that lines are not wrapped.
  std::uint16_t width;
  std::string out;
  // May exceed width: an item of 25 characters started at column 0 is not split at width 20.
  std::uint16_t column_after;
};

// Zones are 14 columns wide and TAB stops 8 apart. After "abc" at column 0 a zone adds 11 blanks
// to reach 14; an item ending exactly at 14 gets a full 14 more, to 28. With a width, a zone too
// close to the edge becomes a line end: from column 20 the next zone starts at 28, leaving 12 of
// 40 columns, and the line is ended instead.
TEST(Items, Append) {
  const ItemCase cases[] = {
      {"line end", 5, "abc", Sep::line_end, true, 0, "abc\r\n", 0},
      {"none", 5, "abc", Sep::none, true, 0, "abc", 8},
      {"empty line", 0, "", Sep::line_end, true, 0, "\r\n", 0},
      {"zone from 3", 0, "abc", Sep::zone, true, 0, "abc" + std::string(11, ' '), 14},
      {"zone from 14", 10, "abcd", Sep::zone, true, 0, "abcd" + std::string(14, ' '), 28},
      {"zone from 0", 0, "", Sep::zone, true, 0, std::string(14, ' '), 14},
      {"tab at 0", 0, "a\tb", Sep::none, true, 0, "a       b", 9},
      {"tab from column", 5, "\tx", Sep::none, true, 0, "   x", 9},
      {"tab at stop", 0, "abcdefgh\t", Sep::none, true, 0, "abcdefgh        ", 16},
      {"tab kept in files", 0, "a\tb", Sep::none, false, 0, "a\tb", 3},
      {"tab then zone", 0, "\t", Sep::zone, true, 0, std::string(14, ' '), 14},
      {"wraps before", 10, std::string(11, 'x'), Sep::none, true, 20, "\r\n" + std::string(11, 'x'),
       11},
      {"fits exactly", 10, std::string(10, 'x'), Sep::none, true, 20, std::string(10, 'x'), 20},
      {"long item at 0", 0, std::string(25, 'x'), Sep::none, true, 20, std::string(25, 'x'), 25},
      {"zone leaves too little", 0, "abc", Sep::zone, true, 20, "abc\r\n", 0},
      {"zone with room", 0, "abc", Sep::zone, true, 40, "abc" + std::string(11, ' '), 14},
      {"zone near the edge", 17, "abc", Sep::zone, true, 40, "abc\r\n", 0},
  };
  for (const ItemCase& c : cases) {
    // The leading mark proves that append adds to the text already there instead of replacing it.
    std::string out = "<";
    std::uint16_t column = c.column;
    items::append(out, column, c.text, c.sep, c.expand_tabs, c.width);
    EXPECT_EQ(out, "<" + c.out) << c.what;
    EXPECT_EQ(column, c.column_after) << c.what;
  }
}

// A number that is not negative gets a blank in place of the sign, and each number is followed by
// one blank. The lowest 32-bit value is written as -2147483647 - 1 because 2147483648 does not fit
// an int; it also has no positive counterpart, which a conversion by negating must allow for.
TEST(Items, AppendInt) {
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, " 0 "}, {5, " 5 "}, {-12, "-12 "}, {32767, " 32767 "}, {-2147483647 - 1, "-2147483648 "}};
  for (const auto& [v, text] : cases) {
    std::string out = "x";
    items::append_int(out, v);
    EXPECT_EQ(out, std::string("x") + text) << v;
  }
}

// The texts of the record writers' integers, from the compiler's table or made, are those of
// the printed integer.
TEST(Items, IntTextIsThePrintedInteger) {
  // The range takes in negative values, zero, each change in the number of digits up to five, and
  // values on both sides of 32767.
  for (std::int32_t v = -3000; v <= 40000; ++v) {
    std::string printed;
    items::append_int(printed, v);
    const items::IntText t = items::int_text(v);
    // The length comes from size, not from a terminating zero. ASSERT stops at the first
    // difference, which avoids up to 43001 reports.
    ASSERT_EQ(std::string_view(t.bytes, t.size), printed) << v;
  }
}

// ---------------------------------------------------------------------------------------
// The console with standard input and output on files.

struct Transcript {
  std::string out;
  std::optional<int> end_code;  // set when the run was ended (RunEnd)
};

// Runs body with standard input reading `input` from a file and standard output going to a
// file; the console is started afresh. Other exceptions pass after the streams are back.
Transcript with_console(std::string_view input, const std::function<void()>& body,
                        bool utf8 = false) {
  testing::TempDir dir;
  testing::write_file(dir / "in", input);
  // Text of the test program still in the stdout buffer would otherwise be written after the
  // switch and end up in the transcript.
  std::fflush(stdout);
  const int in = ::open((dir / "in").c_str(), O_RDONLY);
  const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Thrown before descriptors 0 and 1 are touched, so the test program keeps its own streams.
  if (in < 0 || out < 0) throw std::runtime_error("cannot open the console files");
  // dup2 closes what 0 and 1 referred to, so these duplicates are the only way back to the
  // original streams.
  const int saved_in = ::dup(0);
  const int saved_out = ::dup(1);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::close(in);
  ::close(out);
  Transcript t;
  // Holds an exception such as RunError until the streams are restored; a test's failure message
  // would otherwise go to the file.
  std::exception_ptr other;
  try {
    // Started only after the descriptors are switched, so the console begins on the files.
    console::start();
    codepage::set_utf8_edge(utf8);
    body();
  } catch (const RunEnd& e) {
    // An ended run is an expected outcome here, so it is reported through end_code and not passed
    // on.
    t.end_code = e.exit_code;
  } catch (...) {
    other = std::current_exception();
  }
  // Must come before descriptor 1 is restored, so that anything it still writes goes to the file.
  console::finish();
  ::dup2(saved_in, 0);
  ::dup2(saved_out, 1);
  ::close(saved_in);
  ::close(saved_out);
  // The encoding choice and the pending requests outlive a run; left in place, a hang-up or
  // interrupt from one test would reach the next.
  codepage::set_utf8_edge(false);
  frame::clear_requests();
  // The test program itself keeps the default reaction to the interrupt key.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGHUP, SIG_DFL);
  // From here on the caller gets the exception and no transcript.
  if (other) std::rethrow_exception(other);
  t.out = testing::read_file(dir / "out");
  return t;
}

const std::string retry = sjis("もう一度入力してください\r\n");

// The column is carried from call to call. "-12 " fills 4 columns, so the zone adds 10 blanks;
// "ab" leaves column 2, so the TAB adds 6.
TEST(ConsoleOutput, ItemsColumnsAndImages) {
  const Transcript t = with_console("", [] {
    console::print("abc", Sep::none);
    console::print("def");
    console::print_int(0);
    console::print_int(-12, Sep::zone);
    console::print("x");
    console::print("ab", Sep::none);
    console::print("\tc");  // the TAB counts from the column the earlier item left
    console::new_line();
    console::print_image(0.3, "##.####");
    console::print_image(139.5, "####.#########", Sep::none);
    console::print_image(-1.5, "#####.#", Sep::zone);  // no zone after an image
    console::print("|");
    // The column restarts at the line end inside the text, so "ab" leaves it at 2 and the next TAB
    // again gives 6 blanks.
    console::write("\r\nab");
    console::print("\tz");
  });
  EXPECT_FALSE(t.end_code);
  EXPECT_EQ(t.out, "abcdef\r\n 0 \r\n-12 " + std::string(10, ' ') +
                       "x\r\nab      c\r\n\r\n 0.3000\r\n 139.500000000   -1.5|\r\n"
                       "\r\nab      z\r\n");
}

// The program's text is Shift-JIS in both runs: it passes unchanged by default and is converted to
// UTF-8 on the way out when that edge is set.
TEST(ConsoleOutput, ShiftJisAtTheEdge) {
  const std::string text = sjis("標高　→");
  EXPECT_EQ(with_console("", [&] { console::print(text); }).out, text + "\r\n");
  EXPECT_EQ(with_console(
                "", [&] { console::print(text); }, true)
                .out,
            "標高　→\r\n");
}

// Separators, quotation marks and blanks stay in the answer, while the line end and a zero byte
// are dropped. A last line without a line end still counts, and 255 bytes is the longest answer
// taken.
TEST(ConsoleLineInput, TakesTheWholeLine) {
  struct Case {
    std::string input;
    std::string answer;
  } cases[] = {
      {"r:\n", "r:"},
      {"  r: ,\"x\"  \r\n", "  r: ,\"x\"  "},
      {"\r\n", ""},
      {"a\0b\n"s, "ab"},
      {"last line", "last line"},
      {"first\nsecond\n", "first"},
      {std::string(255, 'a') + "\n", std::string(255, 'a')},
  };
  for (const Case& c : cases) {
    std::string got;
    const Transcript t = with_console(c.input, [&] { got = console::line_input("p"); });
    EXPECT_FALSE(t.end_code) << c.input;
    EXPECT_EQ(got, c.answer) << c.input;
    // Input from a file is not echoed, so the line end after the prompt is written by the console
    // itself.
    EXPECT_EQ(t.out, "p\r\n") << c.input;
  }
}

TEST(ConsoleLineInput, AnswerThatDoesNotFitIsAskedAgain) {
  std::string got;
  Transcript t =
      with_console(std::string(256, 'a') + "\nok\n", [&] { got = console::line_input("p"); });
  EXPECT_EQ(got, "ok");
  EXPECT_EQ(t.out, "p\r\n" + retry + "p\r\n");

  // In UTF-8 the limit is on the Shift-JIS bytes; a character without a Shift-JIS form
  // does not fit either.
  std::string kana_127, kana_128;
  // Each kana takes two bytes in Shift-JIS and three in UTF-8. 127 of them plus "a" make 255 bytes
  // and fit, although the UTF-8 form has 382; 128 make 256 and are refused.
  for (int i = 0; i < 127; ++i) kana_127 += "あ";
  kana_128 = kana_127 + "あ";
  t = with_console(
      kana_128 + "\n\xF0\x9F\x98\x80\n" + kana_127 + "a\n", [&] { got = console::line_input("p"); },
      true);
  EXPECT_EQ(got, sjis(kana_127) + "a");
  const std::string retry_utf8 = "もう一度入力してください\r\n";
  EXPECT_EQ(t.out, "p\r\n" + retry_utf8 + "p\r\n" + retry_utf8 + "p\r\n");
}

TEST(ConsoleLineInput, ClosedConsoleEndsTheRun) {
  // End of input with nothing typed.
  Transcript t = with_console("", [] { console::line_input("p"); });
  EXPECT_EQ(t.end_code, 1);
  // No line end follows the prompt, because no answer was taken.
  EXPECT_EQ(t.out, "p");
  t = with_console("a\n", [] {
    console::line_input("p");
    console::line_input("q");
  });
  EXPECT_EQ(t.end_code, 1);
  EXPECT_EQ(t.out, "p\r\nq");
  // A hang-up ends it even with an answer waiting.
  t = with_console("a\n", [] {
    // Requested inside the body, so it comes after the console has started; with_console clears it
    // afterwards.
    frame::request_hangup();
    console::line_input("p");
  });
  EXPECT_EQ(t.end_code, 1);
}

TEST(ConsoleLineInput, InterruptKeyIsLeftForTheCaller) {
  std::string got;
  bool pending = false;
  const Transcript t = with_console("a\n", [&] {
    // Relies on the console having been started: under the default reaction this signal would end
    // the test program. raise returns only after the handler has run.
    std::raise(SIGINT);
    got = console::line_input("p");
    // Read inside the body because with_console clears pending requests before it returns.
    pending = frame::break_pending();
  });
  EXPECT_FALSE(t.end_code);
  EXPECT_EQ(got, "a");
  EXPECT_TRUE(pending);
}

// Each refused answer brings the retry text and then the whole prompt again. The first input has
// one field too many, an empty line and a word that is no number before " 35.5 " fits, hence three
// retries and four prompts. The "? " is added to the caller's prompt.
TEST(ConsoleFieldInput, AsksAgainUntilTheAnswerFits) {
  double d = 0;
  Transcript t = with_console("35.5,36\n\nabc\n 35.5 \n", [&] { d = console::input_double("y"); });
  EXPECT_EQ(d, 35.5);
  EXPECT_EQ(t.out, "y? \r\n" + retry + "y? \r\n" + retry + "y? \r\n" + retry + "y? \r\n");

  std::int16_t i = 0;
  t = with_console("70000\n2.5\n", [&] { i = console::input_int16("n"); });
  EXPECT_EQ(i, 2);
  EXPECT_EQ(t.out, "n? \r\n" + retry + "n? \r\n");

  std::string s;
  // "r:" is refused because the colon separates fields, and 256 bytes is one over the limit;
  // quotation marks let the comma through.
  t = with_console("r:\n" + std::string(256, 'x') + "\n\"a,b\"\n",
                   [&] { s = console::input_text("f"); });
  EXPECT_EQ(s, "a,b");
  EXPECT_EQ(t.out, "f? \r\n" + retry + "f? \r\n" + retry + "f? \r\n");

  double a = 0;
  std::string b;
  t = with_console("1\n1,x\n", [&] {
    // One answer must fill both variables, so "1" alone is refused and the next line has to supply
    // both again.
    const FieldTarget targets[] = {&a, &b};
    console::field_input("", targets);
  });
  EXPECT_EQ(a, 1.0);
  EXPECT_EQ(b, "x");
  EXPECT_EQ(t.out, "? \r\n" + retry + "? \r\n");
}

// The first answer is refused and the second prompt meets the end of input, which ends the run
// with code 1 just as at a first prompt.
TEST(ConsoleFieldInput, EndOfInputWhileAskingAgain) {
  const Transcript t = with_console("abc\n", [] { console::input_double("y"); });
  EXPECT_EQ(t.end_code, 1);
  EXPECT_EQ(t.out, "y? \r\n" + retry + "y? ");
}

// The overflow is not treated as an answer to ask for again: it leaves input_int16 as a RunError,
// which with_console passes on once the streams are back.
TEST(ConsoleFieldInput, HexadecimalOverflowIsARunTimeError) {
  try {
    with_console("&H10000\n", [] { console::input_int16("n"); });
    ADD_FAILURE() << "no error";
  } catch (const RunError& e) {
    EXPECT_EQ(e.number(), 6);
  }
}

// Conversion runs both ways: the Shift-JIS prompt is written as UTF-8, and the UTF-8 answer
// reaches the program as Shift-JIS.
TEST(ConsoleFieldInput, Utf8Answers) {
  std::string s;
  const Transcript t = with_console(
      "名前\n", [&] { s = console::input_text(sjis("新しいファイル名")); }, true);
  EXPECT_EQ(s, sjis("名前"));
  EXPECT_EQ(t.out, "新しいファイル名? \r\n");
}

// Only "x" is consumed, so the next line_input gets "y" from the same line. The second line end in
// the output belongs to that line_input with its empty prompt.
TEST(ConsoleWaitKey, TakesOneByteOrTheEnd) {
  const std::string shown = sjis("\r\n任意のキーを押してください") + "\r\n";
  std::string next;
  Transcript t = with_console("xy\n", [&] {
    console::wait_key();
    next = console::line_input("");
  });
  EXPECT_FALSE(t.end_code);
  EXPECT_EQ(next, "y");
  EXPECT_EQ(t.out, shown + "\r\n");

  t = with_console("", [] { console::wait_key(); });
  // Unlike line_input, the key wait accepts the end of input and lets the run go on.
  EXPECT_FALSE(t.end_code);
  EXPECT_EQ(t.out, shown);

  // The key wait after an answer uses what is left of the input, not a new read.
  t = with_console("a\nkb\n", [&] {
    console::line_input("p");
    console::wait_key();
    next = console::line_input("");
  });
  // The key wait took "k" from the second line, leaving "b" for the following line_input.
  EXPECT_EQ(next, "b");
}

}  // namespace
}  // namespace morlan
