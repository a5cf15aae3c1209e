// Damaged discs and odd answers: Morlan makes its maps or stops with the report that names
// what went wrong, and what it wrote before stays on disk, closed.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "disc.hpp"
#include "support/run.hpp"

namespace morlan {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::sjis;
using testing::write_file;

struct Outcome {
  int exit_code;
  int error;  // 0 when the run made its maps
};

// Runs the standard one-sheet window over a disc that damage() has spoiled.
testing::RunResult run_damaged(const testing::TempDir& dir,
                               const std::function<void(const fs::path&)>& damage,
                               const disc::DiscSpec& layout = {}) {
  disc::write_disc(dir / "disc", layout);
  damage(dir / "disc");
  fs::create_directory(dir / "run");
  const disc::Window w = disc::covering_window(layout);
  return testing::run_morlan(dir / "run",
                             (dir / "disc").string() + "\n" + w.lines() + "3\nh\n\n");
}

int error_of(const testing::RunResult& r) {
  const std::string tag = sjis(":エラー[");
  const auto at = r.out.find(tag);
  if (at == std::string::npos) return 0;
  return std::stoi(r.out.substr(at + tag.size()));
}

std::string sheet_line(int row, const std::string& values) {
  char head[16];
  std::snprintf(head, sizeof head, "533946%03d", row);
  return head + values + "\r\n";
}

// A sheet of 200 rows whose every row is the given 200-value text.
std::string sheet_of(const std::string& row_values) {
  std::string s = "533946 header\r\n";
  for (int r = 1; r <= 200; ++r) s += sheet_line(r, row_values);
  return s;
}

std::string values(const std::string& five, int n = 200) {
  std::string s;
  for (int i = 0; i < n; ++i) s += five;
  return s;
}

struct Case {
  const char* what;
  std::function<void(const fs::path&)> damage;
  int error;  // expected run-time error number, 0 for a complete run
};

void expect_outcomes(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto r = run_damaged(dir, c.damage);
    EXPECT_EQ(error_of(r), c.error) << c.what << "\n" << r.out;
    EXPECT_EQ(r.exit_code, c.error == 0 ? 0 : 1) << c.what;
    // Whatever happened, every text file left behind is closed with its closing byte.
    for (const auto& e : fs::directory_iterator(dir / "run")) {
      const auto ext = e.path().extension();
      if (ext == ".txt" || ext == ".tmp" || ext == ".mid" || ext == ".tfw") {
        const std::string bytes = read_file(e.path());
        ASSERT_FALSE(bytes.empty()) << c.what << " " << e.path();
        EXPECT_EQ(bytes.back(), '\x1a') << c.what << " " << e.path();
      }
    }
  }
}

const fs::path catalogue = "zumei.csv";
const fs::path sheet = fs::path("data") / "5339" / "533946.mem";

TEST(DamagedCatalogue, OutcomesAsTheReadingRulesDecide) {
  const std::string good = "533946,name\r\n";
  expect_outcomes({
      // Nothing extracted: the empty extent overflows the row count.
      {"empty", [](const fs::path& d) { write_file(d / catalogue, ""); }, 6},
      {"heading record", [&](const fs::path& d) {
         write_file(d / catalogue, sjis("コード,名称\r\n") + good + "\x1a");
       }, 0},
      // One field: the name is taken from the next record, which leaves one field over at
      // the end of the file.
      {"one field", [](const fs::path& d) { write_file(d / catalogue, "533946\r\n533947,x\r\n"); },
       54},
      {"three fields", [](const fs::path& d) {
         write_file(d / catalogue, "533946,name,extra\r\n");
       }, 54},
      {"four-digit code", [](const fs::path& d) { write_file(d / catalogue, "5339,x\r\n533946,y\r\n"); },
       0},
      {"eight-digit code", [](const fs::path& d) {
         write_file(d / catalogue, "53394600,x\r\n533946,y\r\n");
       }, 0},
      {"letters and a blank code", [](const fs::path& d) {
         write_file(d / catalogue, "ABCDEF,x\r\n ,y\r\n533946,z\r\n");
       }, 0},
      {"quoted fields", [](const fs::path& d) {
         write_file(d / catalogue, "\"533946\",\"a, b\"\r\n");
       }, 0},
      {"last record without line end", [](const fs::path& d) {
         write_file(d / catalogue, "533946,name");
       }, 0},
      {"1A in the middle", [](const fs::path& d) {
         write_file(d / catalogue, "533946,na\x1ame\r\n");
       }, 0},
      {"NUL bytes", [](const fs::path& d) {
         write_file(d / catalogue, std::string("5339\0" "46,n\0me\r\n", 13));
       }, 0},
      {"line over 32767 bytes", [](const fs::path& d) {
         write_file(d / catalogue, "533946," + std::string(40000, 'x') + "\r\n");
       }, 15},
      {"names with a 5C second byte", [](const fs::path& d) {
         write_file(d / catalogue, "533946," + sjis("表ソ能") + "\r\n");
       }, 0},
  });
}

TEST(DamagedSheet, OutcomesAsTheReadingRulesDecide) {
  expect_outcomes({
      {"missing", [](const fs::path& d) { fs::remove(d / sheet); }, 63},
      {"a folder in its place", [](const fs::path& d) {
         fs::remove(d / sheet);
         fs::create_directory(d / sheet);
       }, 55},
      {"100 records", [](const fs::path& d) {
         std::string s = read_file(d / sheet);
         std::size_t at = 0;
         for (int i = 0; i < 100; ++i) at = s.find("\r\n", at) + 2;
         write_file(d / sheet, s.substr(0, at));
       }, 54},
      // Short records: the missing values read as 0.
      {"short records", [](const fs::path& d) { write_file(d / sheet, sheet_of(values(" 1234", 50))); },
       0},
      // A comma or colon ends the field: the rest of the row is read as the next record,
      // so the 200 data records come from the first 100 rows.
      {"commas", [](const fs::path& d) {
         write_file(d / sheet, sheet_of(values(" 1234", 100) + "," + values(" 1234", 99)));
       }, 0},
      {"colons", [](const fs::path& d) {
         write_file(d / sheet, sheet_of(values(" 1234", 100) + ":" + values(" 1234", 99)));
       }, 0},
      // A quote opens a field that runs to the next quote, over the line ends: there is none.
      {"leading quote", [](const fs::path& d) {
         write_file(d / sheet, "h\r\n\"" + values(" 1234") + "\r\n" + sheet_of(values(" 1234")));
       }, 15},
      {"blanks, signs, hex and letters", [](const fs::path& d) {
         write_file(d / sheet, sheet_of(values(" 1 2 ", 40) + values("  +12", 40) +
                                        values("&HFFF", 40) + values("  abc", 40) +
                                        values("-0012", 40)));
       }, 0},
      {"the ends of the range", [](const fs::path& d) {
         write_file(d / sheet, sheet_of(values("-9998", 100) + values("99999", 100)));
       }, 0},
      // A value beyond the image's places prints in its overflow form, which the range
      // check cannot read as a number.
      {"a value too large for its field", [](const fs::path& d) {
         write_file(d / sheet, sheet_of(values(" 1234", 199) + "9E+06"));
       }, 58},
      {"an exponent beyond single precision", [](const fs::path& d) {
         write_file(d / sheet, sheet_of(values(" 1E99")));
       }, 6},
      {"CR-only line ends", [](const fs::path& d) {
         std::string s = sheet_of(values(" 1234"));
         std::string out;
         for (char ch : s)
           if (ch != '\n') out += ch;
         write_file(d / sheet, out);
       }, 0},
      // A lone LF is an ordinary byte: the whole file is one field, longer than allowed.
      {"LF-only line ends", [](const fs::path& d) {
         std::string s = sheet_of(values(" 1234"));
         std::string out;
         for (char ch : s)
           if (ch != '\r') out += ch;
         write_file(d / sheet, out);
       }, 15},
  });
}

}  // namespace
}  // namespace morlan

namespace morlan {
namespace {

testing::RunResult run_with(const testing::TempDir& dir, const fs::path& disc_dir,
                            const std::string& rest, const std::vector<std::string>& env) {
  disc::DiscSpec layout;
  disc::write_disc(disc_dir, layout);
  fs::create_directories(dir / "run");
  return testing::run_morlan(dir / "run",
                             disc_dir.string() + "\n" + disc::covering_window(layout).lines() + rest,
                             env);
}

TEST(Answers, OutputNamesStayInTheCurrentFolder) {
  testing::TempDir dir;
  // A name with a path separator is asked again; 表 and ソ end in a 5C byte and are no
  // separators, in either locale.
  auto r = run_with(dir, dir / "disc", "3\na/b\n..\\x\n表ソ\n\n", {"LC_ALL=C.UTF-8"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(testing::count_of(r.out, "もう一度入力してください"), 2u) << r.out;
  for (const char* f : {"表ソ.bmp", "表ソ.tfw", "表ソ_chijou.bmp", "表ソ_chika.tfw"})
    EXPECT_TRUE(fs::exists(dir / "run" / f)) << f;
  EXPECT_FALSE(fs::exists(dir / "a"));

  testing::TempDir c_locale;
  r = run_with(c_locale, c_locale / "disc", "3\n" + sjis("表ソ") + "\n\n", {"LC_ALL=C"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(fs::exists(c_locale / "run" / sjis("表ソ.bmp")));
}

TEST(Answers, DiscFolderNamedWithFiveCBytes) {
  testing::TempDir dir;
  const auto r = run_with(dir, dir / "表ソ能", "3\nd\n\n", {"LC_ALL=C.UTF-8"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(fs::exists(dir / "run" / "d.bmp"));
}

TEST(Answers, OddOutputNames) {
  struct Case {
    const char* what;
    std::string name;
    int exit_code;
    const char* report;  // a piece of the output, or nullptr
  } cases[] = {
      // Wildcards are refused by the channels when the first result file is made.
      {"asterisk", "a*b", 1, ":エラー[55]"},
      {"question mark", "a?b", 1, ":エラー[55]"},
      {"200 characters", std::string(200, 'n'), 0, nullptr},
      // The longest answer leaves no room for the suffixes: the name is too long for a file.
      {"255 characters", std::string(255, 'n'), 1, ":エラー[55]"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto r = run_with(dir, dir / "disc", "3\n" + c.name + "\n\n", {"LC_ALL=C.UTF-8"});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what << r.out;
    if (c.report) {
      EXPECT_NE(r.out.find(c.report), std::string::npos) << c.what << r.out;
    }
  }
}

TEST(Answers, UnreadableAnswersAreAskedAgain) {
  testing::TempDir dir;
  // Invalid UTF-8, a character Shift-JIS cannot hold, a NUL-only line and an overlong line
  // at the distance prompt, then a proper answer.
  const std::string rest = std::string("\xff\xfe\n") + "\xf0\x9f\x98\x80\n" +
                           std::string("\0\n", 2) + std::string(300, '3') + "\n3\nu\n\n";
  const auto r = run_with(dir, dir / "disc", rest, {"LC_ALL=C.UTF-8"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(testing::count_of(r.out, "もう一度入力してください"), 4u) << r.out;
}

TEST(Answers, EndOfInputAtEveryPrompt) {
  disc::DiscSpec layout;
  const disc::Window w = disc::covering_window(layout);
  const std::vector<std::string> answers = {"DISC", w.ymax, w.ymin, w.xmax, w.xmin, "3", "e"};
  for (std::size_t given = 0; given <= answers.size(); ++given) {
    testing::TempDir dir;
    disc::write_disc(dir / "disc", layout);
    fs::create_directory(dir / "run");
    std::string in;
    for (std::size_t i = 0; i < given; ++i)
      in += (answers[i] == "DISC" ? (dir / "disc").string() : answers[i]) + "\n";
    const auto r = testing::run_morlan(dir / "run", in);
    // Input ending before the closing prompt's answer ends the run with exit code 1; the
    // closing prompt itself is reached only when every answer was given.
    EXPECT_EQ(r.exit_code, 1) << given << " answers\n" << r.out;
  }
}

}  // namespace
}  // namespace morlan
