#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/channels.hpp"
#include "runtime/codepage.hpp"
#include "runtime/frame.hpp"
#include "runtime/parallel.hpp"

namespace morlan {
namespace {

namespace fs = std::filesystem;

std::string utf8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

void put_file(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good()) << p;
}

std::string get_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The run-time error an action raises, 0 when it raises none.
int error_of(const std::function<void()>& action, std::string* file = nullptr) {
  try {
    action();
  } catch (const RunError& e) {
    if (file != nullptr) *file = e.file();
    return e.number();
  }
  return 0;
}

void open_channel(Mode mode, int number, std::string_view name) {
  switch (mode) {
    case Mode::input_text:
      TextInput{number, name};
      break;
    case Mode::output_text:
      TextOutput{number, name};
      break;
    case Mode::binary_output:
      BinaryOutput{number, name};
      break;
  }
}

// Each test works in a fresh folder of its own, which is also the current directory, since
// the program names its files relative to it.
class Channels : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "morlan-channels-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::current_path(dir_);
  }
  void TearDown() override {
    close_all_channels();
    codepage::set_utf8_edge(false);
    fs::current_path(previous_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  fs::path previous_;
};

TEST(ErrorNumbers, OperatingSystemReasons) {
  const struct {
    int err;
    int number;
  } cases[] = {{ENOENT, 63}, {ENOTDIR, 63},      {EEXIST, 64},  {EACCES, 75}, {EPERM, 75},
               {ENOSPC, 67}, {EDQUOT, 67},       {EROFS, 73},   {EMFILE, 66}, {ENFILE, 66},
               {EISDIR, 55}, {ENAMETOOLONG, 55}, {ENOMEM, 7},   {EIO, 54},    {ENXIO, 72},
               {ENODEV, 72}, {EINVAL, 5},        {ENOTSUP, 28}, {EBADF, 27},  {EFBIG, 67}};
  for (const auto& c : cases) EXPECT_EQ(error_for_errno(c.err), c.number) << "errno " << c.err;
}

TEST(NativeName, BackslashesAndDoubleByteCharacters) {
  const std::string hyo = codepage::sjis(utf8(u8"表"));  // 95 5C
  const std::string so = codepage::sjis(utf8(u8"ソ"));   // 83 5C
  ASSERT_EQ(hyo, "\x95\x5C");
  ASSERT_EQ(so, "\x83\x5C");
  const struct {
    bool utf8_edge;
    std::string in;
    std::string out;
  } cases[] = {
      {false, "data\\5339\\533946.mem", "data/5339/533946.mem"},
      {false, "\\zumei.csv", "/zumei.csv"},
      {false, hyo + "\\" + so + ".txt", hyo + "/" + so + ".txt"},
      // A lead byte without a valid trail byte stands alone; the backslash after it counts.
      {false, "\x81 \\x", "\x81 /x"},
      {false, "\x95", "\x95"},
      // Half-width katakana are single bytes.
      {false, "\xB1\\x", "\xB1/x"},
      {true, hyo + "\\" + so + ".txt", utf8(u8"表/ソ.txt")},
      {true, "a\\b", "a/b"},
  };
  for (const auto& c : cases) {
    codepage::set_utf8_edge(c.utf8_edge);
    EXPECT_EQ(native_name(c.in), c.out) << c.in;
  }
  codepage::set_utf8_edge(false);
}

TEST_F(Channels, PrintedTextEndsWithCloseByteAndReadsBack) {
  TextOutput out(1, "abc.txt");
  out.print("abc");
  out.close();
  EXPECT_EQ(get_file("abc.txt"), "abc\r\n\x1a");

  TextInput in(1, "abc.txt");
  EXPECT_FALSE(in.eof());
  EXPECT_EQ(in.line(), "abc");
  EXPECT_TRUE(in.eof());
}

TEST_F(Channels, ItemsFollowTheConsoleRulesWithoutTabsOrWrapping) {
  TextOutput out(2, "items.txt");
  out.print("ab", Sep::zone);
  out.print("c", Sep::none);
  out.print_int(5, Sep::none);
  out.print_int(-12);
  out.print("a\tb");
  out.write_raw("xyz");
  out.print("", Sep::zone);
  out.print("");
  out.print(std::string(300, 'w'), Sep::zone);
  out.print_int(0);
  out.print_image(-1.5, numtext::parse_image("#####.#"), Sep::zone);
  out.print_image(139.5, numtext::parse_image("####.#########"));
  out.write_raw(" 1 , 2 \r\n");
  out.print("q", Sep::zone);
  out.close();
  const std::string expected = "ab" + std::string(12, ' ') + "c 5 -12 \r\n" + "a\tb\r\n" + "xyz" +
                               std::string(11, ' ') + "\r\n" + std::string(300, 'w') +
                               std::string(8, ' ') + " 0 \r\n" + "   -1.5 139.500000000\r\n" +
                               " 1 , 2 \r\n" + "q" + std::string(13, ' ') + "\x1a";
  EXPECT_EQ(get_file("items.txt"), expected);
}

TEST_F(Channels, BinaryWritesAreLittleEndianWithoutCloseByte) {
  BinaryOutput out(9, "img.bin");
  out.write_i32(54);
  out.write_i32(-2);
  out.write_byte(0x1A);
  const std::uint8_t bytes[] = {1, 2, 3};
  out.write(bytes);
  out.close();
  EXPECT_EQ(get_file("img.bin"), std::string("\x36\0\0\0\xFE\xFF\xFF\xFF\x1A\x01\x02\x03", 12));
}

// Reads of a file, one letter per read: d double, f single, i 16-bit, l 32-bit, t text field,
// L line, e end-of-file test. A read that raises an error shows as E and its number; reading
// goes on, from the position the failed read left.
// Built by appending: GCC 12 warns falsely (-Wrestrict) on a literal plus a temporary string.
std::string T(const std::string& s) {
  std::string out = "'";
  out += s;
  out += "'";
  return out;
}
std::string E(int n) {
  std::string out = "E";
  out += std::to_string(n);
  return out;
}
std::vector<std::string> perform(const std::string& content, std::string_view reads) {
  put_file("case.txt", content);
  std::vector<std::string> got;
  TextInput in(1, "case.txt");
  for (char op : reads) {
    std::string file;
    const int err = error_of(
        [&] {
          char buf[64];
          switch (op) {
            case 'd':
              std::snprintf(buf, sizeof buf, "%.17g", in.field_double());
              got.push_back(buf);
              break;
            case 'f':
              std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(in.field_single()));
              got.push_back(buf);
              break;
            case 'i':
              got.push_back(std::to_string(in.field_int16()));
              break;
            case 'l':
              got.push_back(std::to_string(in.field_int32()));
              break;
            case 't':
              got.push_back(T(in.field_text()));
              break;
            case 'L':
              got.push_back(T(in.line()));
              break;
            case 'e':
              got.push_back(in.eof() ? "eof" : "more");
              break;
          }
        },
        &file);
    if (err != 0) {
      got.push_back(E(err));
      EXPECT_EQ(file, "case.txt") << "the error names the file";
    }
  }
  in.close();
  std::remove("case.txt");
  return got;
}

std::string D(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}
std::string F(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
  return buf;
}
std::string I(long long v) { return std::to_string(v); }
const std::string kEof = "eof";
const std::string kMore = "more";

struct ReadCase {
  const char* what;
  std::string content;
  const char* reads;
  std::vector<std::string> expected;
};

TEST_F(Channels, FieldAndLineInput) {
  const std::string nul(1, '\0');
  const ReadCase cases[] = {
      {"blank between numbers", "1 2\r\n", "iie", {I(1), I(2), kEof}},
      {"comma between numbers", "1,2\r\n", "ii", {I(1), I(2)}},
      {"empty numeric field; the failed read leaves the position",
       "1,,2\r\n",
       "iiti",
       {I(1), E(58), T(""), I(2)}},
      {"quoted text keeps comma and blank", "\"x, y\"\r\n", "te", {T("x, y"), kEof}},
      {"point.tmp record", " 12 , 34 \r\n\x1a", "iie", {I(12), I(34), kEof}},
      {"point.txt record",
       "  139.750000000,  35.750000012,  123.4\r\n\x1a",
       "ddde",
       {D(139.75), D(35.750000012), D(123.4), kEof}},
      {"catalogue record", "533946,Tokyo\r\n\x1a", "tte", {T("533946"), T("Tokyo"), kEof}},
      {"halves to even", "2.5,3.5,-2.5,-3.5\r\n", "iiii", {I(2), I(4), I(-2), I(-4)}},
      {"16-bit range",
       "32767.4,-32768.5,32767.5,40000",
       "iiitit",
       {I(32767), I(-32768), E(58), T("32767.5"), E(58), T("40000")}},
      {"32-bit range",
       "2147483647,-2147483648,2147483648",
       "lll",
       {I(2147483647), I(-2147483648LL), E(58)}},
      {"hexadecimal and octal",
       "&H1F,&o17,&HFFFF,&HFFFF\r\n",
       "iiil",
       {I(31), I(15), I(-1), I(65535)}},
      {"hexadecimal too wide for 16 bits", "&H10000", "il", {E(6), I(65536)}},
      {"ampersand without a letter", "&12", "it", {E(58), T("&12")}},
      {"what follows the number is ignored", "12abc,x", "it", {I(12), T("x")}},
      {"no number", "abc\r\n", "it", {E(58), T("abc")}},
      {"quote opens a numeric field", "\"5\"\r\n", "it", {E(58), T("5")}},
      {"separator before a number", ",5:6", "itii", {E(58), T(""), I(5), I(6)}},
      {"line end before a number", "\r\n5\r\n", "iti", {E(58), T(""), I(5)}},
      {"text keeps inner blanks, drops outer", "  a b  ,c\r\n", "tt", {T("a b"), T("c")}},
      {"colon ends a text field", "r:\r\n", "tte", {T("r"), T(""), kEof}},
      {"a quote inside a plain text field", "a\"b,c", "tt", {T("a\"b"), T("c")}},
      {"NULs are dropped", "1" + nul + "2,3\r\na" + nul + "b\r\n", "iiL", {I(12), I(3), T("ab")}},
      {"NULs and 1A bytes inside a line",
       "a" + nul + "\x1a" + nul + nul + "b\x1a" + nul + "c\r\nd",
       "LL",
       {T("a\x1a"
          "b\x1a"
          "c"),
        T("d")}},
      {"lone LF is an ordinary byte", "a\nb\r\nc", "LLe", {T("a\nb"), T("c"), kEof}},
      {"CR alone ends a line", "a\rb", "LL", {T("a"), T("b")}},
      {"line input keeps commas and quotes", "\"a\",b:c\r\n", "L", {T("\"a\",b:c")}},
      {"1A as last byte ends the line", "abc\x1a", "Le", {T("abc"), kEof}},
      {"1A elsewhere is an ordinary byte",
       "a\x1a"
       "b\r\n",
       "L",
       {T("a\x1a"
          "b")}},
      {"one 1A left is the end", "\x1a", "eLe", {kEof, T(""), kEof}},
      {"two 1A left", "\x1a\x1a", "eLe", {kMore, T("\x1a"), kEof}},
      {"1A with nothing read before it", "1,  \x1a", "iit", {I(1), E(54), E(54)}},
      {"1A ends a text field", "abc\x1a", "te", {T("abc"), kEof}},
      {"1A ends a number", "5 \x1a", "ie", {I(5), kEof}},
      {"empty file", "", "eLit", {kEof, E(54), E(54), E(54)}},
      {"end of file", "5", "ii", {I(5), E(54)}},
      {"fields run across lines", "1\r\n2\r\n", "iie", {I(1), I(2), kEof}},
      {"exponents", "1.5E3,1D2,-.5e-1\r\n", "ddd", {D(1500), D(100), D(-0.05)}},
      {"single rounding", "0.1,16777217\r\n", "ff", {F(0.1f), F(16777216.0f)}},
      {"number too large", "1E39,1D600\r\n", "ftdt", {E(58), T("1E39"), E(58), T("1D600")}},
      {"a blank closes a number", "1 x,2\r\n", "iiti", {I(1), E(58), T("x"), I(2)}},
      {"blanks before the comma", "1  ,2\r\n", "ii", {I(1), I(2)}},
      {"after a closing quote, bytes up to the separator are passed over",
       "\"ab\"cd,ef\r\n",
       "tt",
       {T("ab"), T("ef")}},
      {"blanks after a closing quote", "\"a\"  ,b\r\n", "tt", {T("a"), T("b")}},
      {"quote left open", "\"abc", "te", {T("abc"), kEof}},
      {"blanks up to the end", "1,   ", "iit", {I(1), E(58), T("")}},
      {"longest line",
       std::string(32767, 'a') + "\r\nb",
       "LL",
       {T(std::string(32767, 'a')), T("b")}},
      {"line too long", std::string(32768, 'a'), "L", {E(15)}},
      {"longest field",
       std::string(32767, 'a') + "," + std::string(32768, 'b'),
       "tt",
       {T(std::string(32767, 'a')), E(15)}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(perform(c.content, c.reads), c.expected);
  }
}

// Fields and lines that cross the end of the read buffer must come out whole. The lines are
// those of point.txt, 39 bytes with their line end, so buffer ends at powers of two fall
// inside numbers; the long text records cross it as sheet records do.
TEST_F(Channels, ReadsAcrossTheBufferEnd) {
  std::string content;
  std::vector<std::string> lines;
  std::vector<double> numbers;
  for (int k = 0; k < 60000; ++k) {
    char buf[64];
    const double lon = 139.75 + k * 0.000625;
    const double lat = 35.75 - k * 0.000416666;
    const double h = (k % 20000) * 0.5 - 999.9;
    std::snprintf(buf, sizeof buf, "%14.9f,%14.9f,%7.1f", lon, lat, h);
    ASSERT_EQ(std::strlen(buf), 37u);
    lines.push_back(buf);
    content += buf;
    content += "\r\n";
    for (const char* p : {buf, buf + 15, buf + 30}) {
      numbers.push_back(static_cast<double>(std::strtold(p, nullptr)));
    }
  }
  content += '\x1a';
  put_file("point.txt", content);

  TextInput by_fields(1, "point.txt");
  std::size_t n = 0;
  while (!by_fields.eof()) {
    ASSERT_LT(n, numbers.size());
    ASSERT_EQ(by_fields.field_double(), numbers[n]) << "field " << n;
    ++n;
  }
  EXPECT_EQ(n, numbers.size());
  by_fields.close();

  TextInput by_lines(1, "point.txt");
  std::string line;
  n = 0;
  while (!by_lines.eof()) {
    ASSERT_LT(n, lines.size());
    by_lines.line(line);
    ASSERT_EQ(line, lines[n]) << "line " << n;
    ++n;
  }
  EXPECT_EQ(n, lines.size());
  by_lines.close();

  std::string records;
  std::vector<std::string> texts;
  for (int k = 0; k < 1200; ++k) {
    texts.push_back(std::to_string(k) +
                    std::string(1000 + k % 1009, static_cast<char>('a' + k % 26)));
    records += "  " + texts.back() + "\r\n";
  }
  put_file("sheet.mem", records + "\x1a");
  TextInput sheet(2, "sheet.mem");
  for (const std::string& t : texts) ASSERT_EQ(sheet.field_text(), t);
  EXPECT_TRUE(sheet.eof());
}

TEST_F(Channels, ChannelNumbers) {
  EXPECT_EQ(error_of([] { TextOutput(0, "a.txt"); }), 50);
  EXPECT_EQ(error_of([] { TextOutput(256, "a.txt"); }), 50);
  EXPECT_FALSE(file_exists("a.txt"));

  TextOutput a(7, "a.txt");
  std::string file;
  EXPECT_EQ(error_of([] { TextOutput(7, "b.txt"); }, &file), 52);
  EXPECT_EQ(file, "b.txt");
  EXPECT_FALSE(file_exists("b.txt"));
  a.print("still open");
  a.close();
  a.close();
  EXPECT_EQ(error_of([&] { a.print("x"); }), 57);
  EXPECT_EQ(error_of([&] { a.print_int(1); }), 57);
  EXPECT_EQ(error_of([&] { a.write_raw("x"); }), 57);
  EXPECT_EQ(get_file("a.txt"), "still open\r\n\x1a");

  TextInput r(7, "a.txt");  // a closed number can be opened again
  r.close();
  EXPECT_EQ(error_of([&] { r.eof(); }), 57);
  EXPECT_EQ(error_of([&] { r.line(); }), 57);
  EXPECT_EQ(error_of([&] { r.field_double(); }), 57);
  EXPECT_EQ(error_of([&] { r.field_text(); }), 57);

  BinaryOutput b(8, "b.bin");
  b.close();
  EXPECT_EQ(error_of([&] { b.write_byte(1); }), 57);

  { TextOutput gone(9, "c.txt"); }  // destroying a channel frees its number
  EXPECT_EQ(error_of([] { TextOutput(9, "d.txt"); }), 0);
  EXPECT_EQ(get_file("c.txt"), "\x1a");
}

TEST_F(Channels, OpenFailures) {
  put_file("exists.txt", "keep");
  fs::create_directory("folder");
  const struct {
    const char* what;
    Mode mode;
    std::string name;
    int error;
  } cases[] = {
      {"missing input", Mode::input_text, "missing.txt", 63},
      {"missing folder", Mode::input_text, "nofolder\\x.txt", 63},
      {"output in a missing folder", Mode::output_text, "nofolder\\x.txt", 63},
      {"a file used as folder", Mode::input_text, "exists.txt\\x", 63},
      {"output over a file", Mode::output_text, "exists.txt", 64},
      {"binary over a file", Mode::binary_output, "exists.txt", 64},
      {"output over a folder", Mode::output_text, "folder", 64},
      {"input of a folder", Mode::input_text, "folder", 55},
      {"name over 260 bytes", Mode::output_text, std::string(261, 'n'), 55},
      {"name part too long for the file system", Mode::output_text, std::string(256, 'n'), 55},
      {"star", Mode::output_text, "a*.txt", 55},
      {"question mark", Mode::input_text, "exists?.txt", 55},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file;
    EXPECT_EQ(error_of([&] { open_channel(c.mode, 1, c.name); }, &file), c.error);
    EXPECT_EQ(file, c.name);
  }
  EXPECT_EQ(get_file("exists.txt"), "keep");
  EXPECT_FALSE(file_exists("a*.txt"));
  EXPECT_EQ(error_of([] { TextInput(1, "exists.txt").close(); }), 0) << "number 1 stayed free";
}

TEST_F(Channels, TooManyOpenFiles) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers need file descriptors of their own to check memory";
#endif
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fds;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
  const int err = error_of([] { TextOutput(1, "many.txt"); });
  for (int fd : fds) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(err, 66);
}

TEST_F(Channels, AccessDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not refuse the super-user";
  fs::create_directory("locked");
  fs::permissions("locked", fs::perms::owner_read | fs::perms::owner_exec);
  const int err = error_of([] { TextOutput(1, "locked\\x.txt"); });
  fs::permissions("locked", fs::perms::owner_all);
  EXPECT_EQ(err, 75);
}

TEST_F(Channels, DiscNamesAreFoundWithoutRegardToCase) {
  fs::create_directories("DISC/DATA/5339");
  put_file("DISC/ZUMEI.CSV", "533946,NAME\r\n\x1a");
  put_file("DISC/DATA/5339/533946.MEM", "header\r\n\x1a");
  put_file("both.txt", "lower");
  put_file("BOTH.TXT", "upper");

  TextInput catalogue(4, "disc\\zumei.csv");
  EXPECT_EQ(catalogue.field_text(), "533946");
  EXPECT_EQ(catalogue.field_text(), "NAME");
  TextInput sheet(1, "Disc\\data\\5339\\533946.mem");
  EXPECT_EQ(sheet.line(), "header");
  sheet.close();
  TextInput exact(1, "both.txt");
  EXPECT_EQ(exact.line(), "lower");
  exact.close();

  std::string file;
  EXPECT_EQ(error_of([] { TextInput(1, "disc\\data\\5340\\534000.mem"); }, &file), 63);
  EXPECT_EQ(file, "disc\\data\\5340\\534000.mem");
  // New files are created under their exact name.
  EXPECT_EQ(error_of([] { TextOutput(2, "disc\\new.txt"); }), 63);
}

TEST_F(Channels, ShiftJisNameWithBackslashTrailByte) {
  const std::string folder = codepage::sjis(utf8(u8"表"));
  const std::string name = folder + "\\" + codepage::sjis(utf8(u8"表.txt"));

  // C edge: the Shift-JIS bytes are the name on disk.
  fs::create_directory(fs::path(folder));
  put_file(fs::path(folder) / codepage::sjis(utf8(u8"表.txt")), "c edge\r\n");
  {
    TextInput in(1, name);
    EXPECT_EQ(in.line(), "c edge");
  }
  EXPECT_TRUE(file_exists(name));

  // UTF-8 edge: the same name reaches the file system in UTF-8.
  codepage::set_utf8_edge(true);
  fs::create_directory(fs::path(utf8(u8"表")));
  put_file(fs::path(utf8(u8"表/表.txt")), "utf-8 edge\r\n");
  {
    TextInput in(1, name);
    EXPECT_EQ(in.line(), "utf-8 edge");
  }
  const std::string created = codepage::sjis(utf8(u8"表ソ.txt"));
  { TextOutput out(2, created); }
  EXPECT_TRUE(fs::exists(fs::path(utf8(u8"表ソ.txt"))));
  codepage::set_utf8_edge(false);
}

TEST_F(Channels, DeleteFile) {
  std::string file;
  EXPECT_EQ(error_of([] { delete_file("none.txt"); }, &file), 63);
  EXPECT_EQ(file, "none.txt");
  EXPECT_EQ(error_of([] { delete_file(std::string(261, 'n')); }), 55);

  {
    TextOutput work(1, "work.txt");
    EXPECT_TRUE(file_exists("work.txt"));
    EXPECT_EQ(error_of([] { delete_file("work.txt"); }), 52);
    EXPECT_EQ(error_of([] { delete_file(".\\work.txt"); }), 52);
    const std::string full = (fs::current_path() / "work.txt").string();
    EXPECT_EQ(error_of([&] { delete_file(full); }), 52);
  }
  EXPECT_EQ(error_of([] { delete_file("work.txt"); }), 0);
  EXPECT_FALSE(file_exists("work.txt"));

  // A file found without regard to case is still recognised as open.
  put_file("ZUMEI.CSV", "x");
  {
    TextInput in(2, "zumei.csv");
    EXPECT_EQ(error_of([] { delete_file("ZUMEI.CSV"); }), 52);
    EXPECT_EQ(error_of([] { delete_file("zumei.csv"); }), 63);
  }
  EXPECT_EQ(error_of([] { delete_file("ZUMEI.CSV"); }), 0);

  fs::create_directory("folder");
  EXPECT_EQ(error_of([] { delete_file("folder"); }), 55);
}

// The run frame closes every channel before its report: what was printed before the error
// is on disk, each output text file with exactly one closing byte.
TEST_F(Channels, BufferedOutputSurvivesAnError) {
  std::string expected;
  {
    TextOutput points(3, "point.txt");
    BinaryOutput image(4, "image.bmp");
    TextOutput world(5, "map.tfw");
    const int err = error_of([&] {
      for (int k = 0; k < 40000; ++k) {  // well over a buffer's worth
        const std::string line = std::to_string(k) + ",  35.750000012,  123.4";
        points.print(line);
        expected += line + "\r\n";
        image.write_byte(static_cast<std::uint8_t>(k));
      }
      world.print("0.000625");
      raise_error(11);
    });
    ASSERT_EQ(err, 11);
    close_all_channels();
    EXPECT_FALSE(points.is_open());
    EXPECT_FALSE(image.is_open());
    EXPECT_FALSE(world.is_open());
    EXPECT_EQ(get_file("point.txt"), expected + "\x1a");
    EXPECT_EQ(get_file("image.bmp").size(), 40000u);
    EXPECT_EQ(get_file("map.tfw"), "0.000625\r\n\x1a");
  }
  EXPECT_EQ(get_file("point.txt"), expected + "\x1a") << "no second closing byte";
  EXPECT_EQ(error_of([] { TextInput(3, "point.txt"); }), 0) << "the numbers are free";
}

// Files may grow no further than 4096 bytes while this lives; beyond, writes fail.
class FileSizeLimit {
 public:
  FileSizeLimit() {
    ok_ = ::getrlimit(RLIMIT_FSIZE, &old_) == 0 &&
          (old_.rlim_max == RLIM_INFINITY || old_.rlim_max >= 4096);
    if (!ok_) return;
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit low = old_;
    low.rlim_cur = 4096;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &low) == 0;
  }
  ~FileSizeLimit() { lift(); }
  void lift() {
    if (!ok_) return;
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, previous_);
    ok_ = false;
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  void (*previous_)(int) = SIG_DFL;
  bool ok_ = false;
};

const std::string kLine(98, 'x');

// A refused write names the file and leaves the channel open with what was not written;
// a later close writes the rest and one closing byte.
TEST_F(Channels, WriteFailureLeavesTheChannelOpen) {
  std::string expected;
  TextOutput out(1, "retry.txt");
  for (int k = 0; k < 100; ++k) {
    out.print(kLine);
    expected += kLine + "\r\n";
  }
  FileSizeLimit limit;
  if (!limit.ok()) GTEST_SKIP() << "the file size limit cannot be set";
  std::string file;
  const int err = error_of([&] { out.close(); }, &file);
  limit.lift();
  EXPECT_EQ(err, 67);  // the size limit is a full disk for this process
  EXPECT_EQ(file, "retry.txt");
  EXPECT_TRUE(out.is_open());
  EXPECT_EQ(fs::file_size("retry.txt"), 4096u);
  out.close();
  EXPECT_EQ(get_file("retry.txt"), expected + "\x1a");
}

// close_all() reports the first failure and still closes every channel.
TEST_F(Channels, CloseAllReportsTheFirstFailure) {
  TextOutput small(1, "small.txt");
  TextOutput big(2, "big.txt");
  BinaryOutput bigger(3, "bigger.bin");
  small.print("ok");
  for (int k = 0; k < 100; ++k) {
    big.print(kLine);
    bigger.write(std::span(reinterpret_cast<const std::uint8_t*>(kLine.data()), kLine.size()));
  }
  FileSizeLimit limit;
  if (!limit.ok()) GTEST_SKIP() << "the file size limit cannot be set";
  std::string file;
  const int err = error_of([] { close_all(); }, &file);
  limit.lift();
  EXPECT_EQ(err, 67);
  EXPECT_EQ(file, "big.txt");
  EXPECT_FALSE(small.is_open());
  EXPECT_FALSE(big.is_open());
  EXPECT_FALSE(bigger.is_open());
  EXPECT_EQ(get_file("small.txt"), "ok\r\n\x1a");
  EXPECT_EQ(fs::file_size("bigger.bin"), 4096u);
}

// ---- Batched input ----

// Work files of the four record shapes the program writes, with odd and damaged records
// mixed in. Each field is generated as text; the values of the plain ones are known from
// the C library's exact conversion.
struct RecordShape {
  const char* name;
  std::size_t fields;
  bool integers;
};
const RecordShape kPointTxt{"point.txt", 3, false};
const RecordShape kPointTmp{"point.tmp", 2, true};
const RecordShape kMid{"mid", 6, false};
const RecordShape kBin{"bin", 1, true};

enum class Damage { none, e58, e54, e15, overflow };

class WorkFile {
 public:
  WorkFile(const RecordShape& shape, std::uint64_t seed) : shape_(shape), gen_(seed) {}

  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(gen_() % n); }

  // A field as the program prints it.
  std::string plain_field(std::size_t j) {
    char buf[64];
    const double u = static_cast<double>(gen_() % 1000000) / 1000000.0;
    const bool neg = pick(4) == 0;
    if (shape_.integers) {
      const int v = static_cast<int>(pick(shape_.fields == 1 ? 256 : 2201));
      std::snprintf(buf, sizeof buf, "%c%d ", neg && v != 0 ? '-' : ' ', v);
    } else if (shape_.fields == 3) {
      const double v = j == 0 ? 122 + 32 * u : j == 1 ? 20 + 26 * u : -999.9 + 10999.8 * u;
      std::snprintf(buf, sizeof buf, j < 2 ? "%14.9f" : "%7.1f", v);
    } else {
      const int decimals[] = {1, 1, 1, 2, 4, 4};
      const double scale[] = {4000, 90, 90, 1, 1.6, 1.6};
      std::snprintf(buf, sizeof buf, "%.*f", decimals[j], (neg ? -u : u) * scale[j]);
    }
    return buf;
  }

  // A field the scanner reads without an error, though not of the plain shape.
  std::string odd_field() {
    static const char* const kDoubles[] = {"1.5E2",
                                           "-25D-1",
                                           "3e1",
                                           "&H1F",
                                           "&o17",
                                           "+5",
                                           ".",
                                           "-0",
                                           "-0.0",
                                           "1.5.5",
                                           "12abc",
                                           "5\n",
                                           "7\x1a",
                                           "12345678901234567890.25",
                                           "0.0000000000000000001",
                                           ".5",
                                           "5.",
                                           "1234567890123456789",
                                           "99999999999999999999",
                                           "  4  "};
    static const char* const kIntegers[] = {"1.5E2",
                                            "&H1F",
                                            "&o17",
                                            "+5",
                                            ".",
                                            "-0",
                                            "12abc",
                                            "5\n",
                                            "7\x1a",
                                            ".5",
                                            "12.5",
                                            "13.5",
                                            "-2.5",
                                            "32767.4",
                                            "-32768.4",
                                            "000000000000000000000012",
                                            "0.0000000000000000001",
                                            "-32768",
                                            "32767"};
    const std::size_t which = pick(4);
    if (which == 0)
      return std::string(
          "1\0"
          "2",
          3);                                       // a NUL inside the number
    if (which == 1) return std::string("\0 7", 3);  // a NUL before it
    std::string f = shape_.integers ? kIntegers[pick(std::size(kIntegers))]
                                    : kDoubles[pick(std::size(kDoubles))];
    return f;
  }

  // One record; kind: 0 plain, 1 with an odd field, 2 with an odd separator or line end.
  std::string record(int kind) {
    const std::size_t odd = kind == 1 ? pick(shape_.fields) : shape_.fields;
    const std::size_t sep = kind == 2 ? pick(shape_.fields) : shape_.fields;
    std::string r;
    for (std::size_t j = 0; j < shape_.fields; ++j) {
      r += j == odd ? odd_field() : plain_field(j);
      const bool last = j + 1 == shape_.fields;
      if (j != sep) {
        r += last ? "\r\n" : ",";
        continue;
      }
      // A record split over lines, two on one line, lone CR or LF, colons.
      static const char* const kOddSeparators[] = {":", "\r\n", "\r", "\n,", " ,"};
      static const char* const kOddEnds[] = {"\r", "\n", ",", " \r\n", ":"};
      r += last ? kOddEnds[pick(std::size(kOddEnds))]
                : kOddSeparators[pick(std::size(kOddSeparators))];
    }
    return r;
  }

  // A file of about bytes bytes; every `odd` records one is odd (0: none); the damage, if
  // any, in a record at a random place.
  std::string build(std::size_t bytes, std::size_t odd, Damage damage) {
    std::string text;
    first_odd_ = std::string::npos;
    plain_.clear();
    const std::size_t damaged =
        damage == Damage::none ? std::string::npos : bytes / 4 + pick(bytes / 2);
    while (text.size() < bytes) {
      if (text.size() >= damaged) {
        if (first_odd_ == std::string::npos) first_odd_ = plain_.size() / shape_.fields;
        text += damaged_record(damage);
        if (damage == Damage::e54) return text;
        break;
      }
      const bool is_odd = odd != 0 && pick(odd) == 0;
      if (is_odd && first_odd_ == std::string::npos) first_odd_ = plain_.size() / shape_.fields;
      if (!is_odd && first_odd_ == std::string::npos) {
        const std::size_t before = text.size();
        text += record(0);
        record_plain_values(text.substr(before));
      } else {
        text += record(is_odd ? 1 + static_cast<int>(pick(2)) : 0);
      }
    }
    while (text.size() < bytes + bytes / 8) text += record(0);
    switch (pick(4)) {  // how the file ends
      case 0:
        text += "\x1a";
        break;
      case 1:
        text.resize(text.size() - 2);  // the last record without its line end
        break;
      case 2:
        text.resize(text.size() - 2);
        text += " \x1a";
        break;
      default:
        break;
    }
    return text;
  }

  // The values of the records before the first odd one.
  const std::vector<long double>& plain_values() const { return plain_; }

 private:
  void record_plain_values(const std::string& record) {
    const char* p = record.c_str();
    for (std::size_t j = 0; j < shape_.fields; ++j) {
      char* end;
      plain_.push_back(std::strtold(p, &end));
      p = end + 1;
      while (*p == ' ' || *p == ',') ++p;
    }
  }

  std::string damaged_record(Damage damage) {
    std::string r;
    const std::size_t at = pick(shape_.fields);
    for (std::size_t j = 0; j < shape_.fields; ++j) {
      if (j == at) {
        switch (damage) {
          case Damage::e58: {
            static const char* const kBad[] = {"", "abc", "\"5\"", "\t5", "- 5", "E5"};
            r += kBad[pick(std::size(kBad))];
            break;
          }
          case Damage::e54:
            // The file ends inside the record: with the closing byte or after a separator.
            if (j == 0 || pick(2) == 0) r += "  \x1a";
            return r;
          case Damage::e15:
            r += std::string(33000, '1');
            break;
          case Damage::overflow:
            if (shape_.integers) {
              static const char* const kBig[] = {"40000", "32768", "-32769", "32767.5", "&H10000"};
              r += kBig[pick(std::size(kBig))];
            } else {
              r += pick(2) == 0 ? "1E400" : "1D600";
            }
            break;
          case Damage::none:
            break;
        }
      } else {
        r += plain_field(j);
      }
      r += j + 1 == shape_.fields ? "\r\n" : ",";
    }
    return r;
  }

  RecordShape shape_;
  std::mt19937_64 gen_;
  std::size_t first_odd_ = 0;
  std::vector<long double> plain_;
};

template <class T>
T read_value(TextInput& in) {
  if constexpr (std::is_same_v<T, double>) {
    return in.field_double();
  } else {
    return in.field_int16();
  }
}

// The value field input gives for a number of the plain shape.
template <class T>
T expected_value(long double v) {
  if constexpr (std::is_same_v<T, double>) {
    return static_cast<double>(v);
  } else {
    return static_cast<std::int16_t>(std::nearbyint(v));  // halves to even, in the default mode
  }
}

// What a reading of the records gave: the values, the error that ended it (0: the end of
// the file) and the texts of the fields after the records read.
template <class T>
struct Reading {
  std::vector<T> values;
  int error = 0;
  std::vector<std::string> rest;
  int rest_error = 0;
};

template <class T>
void read_rest(TextInput& in, Reading<T>& r) {
  while (!in.eof()) {
    try {
      r.rest.push_back(in.field_text());
    } catch (const RunError& e) {
      r.rest_error = e.number();
      break;
    }
  }
}

// Field by field, as records() is specified; the rest is read from where the error left
// the position.
template <class T>
Reading<T> read_by_fields(std::size_t k) {
  Reading<T> r;
  TextInput in(2, "work.txt");
  std::vector<T> record(k);
  while (!in.eof()) {
    try {
      for (std::size_t j = 0; j < k; ++j) record[j] = read_value<T>(in);
    } catch (const RunError& e) {
      r.error = e.number();
      break;
    }
    r.values.insert(r.values.end(), record.begin(), record.end());
  }
  read_rest(in, r);
  return r;
}

// Batch by batch, with rooms of random sizes.
template <class T>
Reading<T> read_by_records(std::size_t k, std::mt19937_64& gen, std::size_t good,
                           std::size_t unused = 0) {
  static const std::size_t kRooms[] = {1, 2, 7, 100, 999, 4096, 30000, 200000};
  Reading<T> r;
  TextInput in(1, "work.txt");
  std::vector<T> out(kRooms[std::size(kRooms) - 1] * k + k);
  while (!in.eof()) {
    const std::size_t room = kRooms[gen() % std::size(kRooms)];
    const std::size_t before = r.values.size() / k;
    std::size_t n = 0;
    try {
      // A part record at the end of out is never used.
      if constexpr (std::is_same_v<T, double>) {
        n = in.records(std::span<T>(out).first(room * k + gen() % k), k, unused);
      } else {
        n = in.records(std::span<T>(out).first(room * k + gen() % k), k);
      }
    } catch (const RunError& e) {
      r.error = e.number();
      // An error comes only after every good record has been handed over.
      EXPECT_EQ(before, good) << "error " << e.number() << " raised early";
      break;
    }
    // Full batches, except where the good records run out.
    EXPECT_EQ(n, std::min(room, good - std::min(good, before))) << "after " << before;
    if (n == 0) {
      EXPECT_TRUE(in.eof()) << "no record read, none left";
      break;
    }
    // Fields left unconverted read as 0 on both sides of the comparison.
    for (std::size_t i = 0; i < n * k; ++i)
      if (i % k < unused) out[i] = 0;
    r.values.insert(r.values.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n * k));
  }
  read_rest(in, r);
  return r;
}

template <class T>
void check_batched_records(const RecordShape& shape, std::size_t bytes, std::size_t odd,
                           Damage damage, std::uint64_t seed) {
  SCOPED_TRACE(::testing::Message() << shape.name << " odd 1/" << odd << " damage "
                                    << static_cast<int>(damage) << " seed " << seed);
  WorkFile file(shape, seed);
  put_file("work.txt", file.build(bytes, odd, damage));
  const Reading<T> ref = read_by_fields<T>(shape.fields);
  if (damage != Damage::none) {
    EXPECT_NE(ref.error, 0);
  }
  // The plain records read as the C library converts them.
  const auto& plain = file.plain_values();
  ASSERT_LE(plain.size(), ref.values.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    ASSERT_EQ(ref.values[i], expected_value<T>(plain[i])) << "field " << i;
  }
  std::mt19937_64 gen(seed);
  for (unsigned workers : {1u, 2u, 16u}) {
    SCOPED_TRACE(::testing::Message() << workers << " workers");
    set_worker_count(workers);
    const Reading<T> got = read_by_records<T>(shape.fields, gen, ref.values.size() / shape.fields);
    EXPECT_EQ(got.error, ref.error);
    ASSERT_EQ(got.values.size(), ref.values.size());
    EXPECT_EQ(std::memcmp(got.values.data(), ref.values.data(), got.values.size() * sizeof(T)), 0);
    EXPECT_EQ(got.rest, ref.rest);
    EXPECT_EQ(got.rest_error, ref.rest_error);
    if constexpr (std::is_same_v<T, double>) {
      // The leading fields read and checked but not converted, as the openness file's
      // readers use them: the rest, the errors and the position are the same.
      const std::size_t unused = shape.fields - 2;
      Reading<T> part =
          read_by_records<T>(shape.fields, gen, ref.values.size() / shape.fields, unused);
      std::vector<T> expected = ref.values;
      for (std::size_t i = 0; i < expected.size(); ++i)
        if (i % shape.fields < unused) expected[i] = 0;
      EXPECT_EQ(part.error, ref.error);
      EXPECT_EQ(part.values, expected);
      EXPECT_EQ(part.rest, ref.rest);
    }
  }
  set_worker_count(0);
}

TEST_F(Channels, BatchedRecordsReadAsFieldInput) {
  // Long plain stretches, split over the workers; a few odd records, each cutting a stretch
  // short; odd records so close that the stretches stay short.
  const struct {
    std::size_t odd;
    Damage damage;
  } files[] = {{0, Damage::none},   {5000, Damage::none}, {150, Damage::e58},
               {5000, Damage::e54}, {5000, Damage::e15},  {0, Damage::overflow}};
  std::uint64_t seed = 1;
  for (const RecordShape* shape : {&kPointTxt, &kPointTmp, &kMid, &kBin}) {
    for (const auto& f : files) {
      if (shape->integers) {
        check_batched_records<std::int16_t>(*shape, 300000, f.odd, f.damage, seed++);
      } else {
        check_batched_records<double>(*shape, 300000, f.odd, f.damage, seed++);
      }
    }
  }
}

// Plain decimals of up to 16 digits with up to 15 after the point, and values next to powers
// of two: records() gives the doubles field input gives, bit for bit (both round to 64 bits
// first, then to the double).
TEST_F(Channels, BatchedDoublesMatchFieldInputBitForBit) {
  std::mt19937_64 gen(2024);
  std::string text;
  std::size_t count = 0;
  auto add = [&](std::uint64_t digits, int fraction, bool neg) {
    std::string d = std::to_string(digits);
    if (fraction > 0) {
      if (d.size() <= static_cast<std::size_t>(fraction))
        d.insert(0, static_cast<std::size_t>(fraction) + 1 - d.size(), '0');
      d.insert(d.size() - static_cast<std::size_t>(fraction), ".");
    }
    text += (neg ? "-" : " ") + d + "\r\n";
    ++count;
  };
  for (int i = 0; i < 300000; ++i) {
    const int fraction = static_cast<int>(gen() % 16);
    add(gen() >> (11 + gen() % 40), fraction, gen() % 2 == 0);
  }
  // Decimals just around 2^n: the quotient's binade changes there.
  for (int n = -40; n <= 40; ++n) {
    for (int fraction = 1; fraction <= 15; ++fraction) {
      const long double v = std::ldexp(1.0L, n) * std::pow(10.0L, fraction);
      if (v >= 9e15L) continue;
      const auto base = static_cast<std::uint64_t>(v);
      for (std::uint64_t delta = 0; delta < 3; ++delta) {
        add(base + delta, fraction, false);
        if (base > delta) add(base - delta, fraction, true);
      }
    }
  }
  put_file("work.txt", text);
  std::vector<double> by_fields, by_records(count);
  {
    TextInput in(1, "work.txt");
    while (!in.eof()) by_fields.push_back(in.field_double());
  }
  TextInput in(1, "work.txt");
  ASSERT_EQ(in.records(by_records, 1), count);
  ASSERT_EQ(by_fields.size(), count);
  EXPECT_EQ(std::memcmp(by_fields.data(), by_records.data(), count * sizeof(double)), 0);
}
// Small-integer records at the edges of the one-step shape: each, between plain records,
// reads as field input reads it, with one and with two fields per record.
TEST_F(Channels, SmallIntegerRecordsAtTheirEdges) {
  const char* const cases[] = {" 32767 , -32768 \r\n",
                               "32768,1\r\n",
                               "-32769,1\r\n",
                               "- 5,1\r\n",
                               "1 2,3\r\n",
                               "123456,1\r\n",
                               "00012,-0\r\n",
                               "1,2,3\r\n",
                               "12 ,\r\n",
                               "-,5\r\n",
                               "5-,1\r\n",
                               "--5,1\r\n",
                               "1.0,2\r\n",
                               "7,8\r\r\n",
                               "9,9\n",
                               "  ,4\r\n",
                               "4\r\n",
                               "-7\r\n",
                               "99999\r\n",
                               " 7 \r\n",
                               "00000000000001,2\r\n",
                               "1,2 \r\n",
                               ",1\r\n",
                               "1,+2\r\n",
                               "\x1a,1\r\n"};
  for (std::size_t fields : {1u, 2u}) {
    for (const char* c : cases) {
      SCOPED_TRACE(::testing::Message() << fields << " fields, record " << c);
      const std::string plain = fields == 1 ? " 12 \r\n" : " 12 , 34 \r\n";
      put_file("work.txt", plain + plain + c + plain);
      const Reading<std::int16_t> ref = read_by_fields<std::int16_t>(fields);
      std::mt19937_64 gen(5);
      const Reading<std::int16_t> got =
          read_by_records<std::int16_t>(fields, gen, ref.values.size() / fields);
      EXPECT_EQ(got.error, ref.error);
      EXPECT_EQ(got.values, ref.values);
      EXPECT_EQ(got.rest, ref.rest);
      EXPECT_EQ(got.rest_error, ref.rest_error);
    }
  }
}
// Every byte of a record at the last place of the read buffer: the numbers, blanks,
// separators and line ends that the quick path reads must be taken as the general path does.
TEST_F(Channels, FieldsAtTheEndOfTheBuffer) {
  constexpr std::size_t kBuffer = std::size_t{1} << 20;
  const std::string filler = std::string(32760, 'a') + "\r\n";
  const struct {
    const char* record;
    bool integers;
    std::vector<double> values;
  } shapes[] = {{" 12 , 34 \r\n", true, {12, 34}},
                {" 139.750000000,  35.750000012,  123.4\r\n", false, {139.75, 35.750000012, 123.4}},
                {"1:-2 3\r", true, {1, -2, 3}}};
  for (const auto& shape : shapes) {
    const std::string record = shape.record;
    for (std::size_t shift = 0; shift < record.size(); ++shift) {
      SCOPED_TRACE(::testing::Message() << shape.record << " shift " << shift);
      std::string content;
      while (content.size() + filler.size() < kBuffer - 4 * record.size()) content += filler;
      const std::size_t lines = content.size() / filler.size();
      content += std::string(kBuffer - 4 * record.size() - content.size() + shift, ' ');
      for (int i = 0; i < 8; ++i) content += record;
      put_file("edge.txt", content);
      TextInput in(1, "edge.txt");
      for (std::size_t i = 0; i < lines; ++i) ASSERT_EQ(in.line().size(), filler.size() - 2);
      for (int i = 0; i < 8; ++i) {
        for (double v : shape.values) {
          if (shape.integers) {
            ASSERT_EQ(in.field_int16(), v) << "record " << i;
          } else {
            ASSERT_EQ(in.field_double(), v) << "record " << i;
          }
        }
      }
      EXPECT_TRUE(in.eof());
    }
  }
}

// A file longer than the stretches records() takes at a time: records cross from one
// buffer's worth into the next, odd ones among them, after a start by line input.
TEST_F(Channels, BatchedRecordsAcrossRefills) {
  constexpr std::size_t kStretch = std::size_t{16} << 20;
  WorkFile gen(kPointTxt, 77);
  std::vector<std::string> pool;
  std::vector<std::vector<double>> pool_values;
  for (int i = 0; i < 997; ++i) {
    pool.push_back(gen.plain_field(0) + "," + gen.plain_field(1) + "," + gen.plain_field(2) +
                   "\r\n");
    std::vector<double> v;
    for (const char* p = pool.back().c_str(); *p != '\r';) {
      char* end;
      v.push_back(static_cast<double>(std::strtold(p, &end)));
      p = *end == ',' ? end + 1 : end;
    }
    pool_values.push_back(v);
  }
  // Odd records whose values are known, placed across the ends of stretches.
  const struct {
    std::string text;
    std::vector<double> values;
  } odd[] = {{"1.5E2,  2,3\r\n", {150, 2, 3}},
             {std::string("1\0"
                          "2,3,4\r\n",
                          9),
              {12, 3, 4}},
             {"&H1F:5:6\r\n", {31, 5, 6}},
             {"7,8\r\n9\r\n", {7, 8, 9}}};
  std::string content = "title\r\n";
  std::vector<double> expected;
  std::size_t next_odd = 0;
  const std::size_t odd_at[] = {kStretch - 100, kStretch - 10, 2 * kStretch - 40, 2 * kStretch + 3};
  for (std::size_t i = 0; content.size() < kStretch + kStretch / 8; ++i) {
    if (next_odd < std::size(odd_at) && content.size() >= odd_at[next_odd] - 60) {
      content += odd[next_odd].text;
      expected.insert(expected.end(), odd[next_odd].values.begin(), odd[next_odd].values.end());
      ++next_odd;
      continue;
    }
    content += pool[i % pool.size()];
    expected.insert(expected.end(), pool_values[i % pool.size()].begin(),
                    pool_values[i % pool.size()].end());
  }
  content += "\x1a";
  put_file("long.txt", content);
  std::mt19937_64 rooms(5);
  for (unsigned workers : {1u, 16u}) {
    SCOPED_TRACE(::testing::Message() << workers << " workers");
    set_worker_count(workers);
    TextInput in(1, "long.txt");
    EXPECT_EQ(in.line(), "title");
    std::vector<double> got, out(300000 * 3);
    while (!in.eof()) {
      const std::size_t room = rooms() % 2 == 0 ? 300000 : 1 + rooms() % 5000;
      const std::size_t n = in.records(std::span<double>(out).first(room * 3), 3);
      ASSERT_GT(n, 0u);
      got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(3 * n));
    }
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(double)), 0);
  }
  set_worker_count(0);
}

// Lines of every kind, read by lines() in batches of random sizes and by line().
TEST_F(Channels, BatchedLinesReadAsLineInput) {
  const std::string nul(1, '\0');
  const std::string kinds[] = {
      "", " 12 , 34 ", " 139.750000000,  35.750000012,  123.4", "a" + nul + "b", nul, "x\x1ay",
      "lone\nfeed", "\"quoted\",text:colon", std::string(32767, 'w'),
      // longer than a line may be, but for the NULs dropped
      std::string(5000, 'v') + std::string(30000, '\0') + std::string(27000, 'n')};
  const char* const ends[] = {"\r\n", "\r\n", "\r\n", "\r\n", "\r"};
  // Odd lines often, or seldom (long runs of CR LF lines, which the workers split), with a
  // line too long or without.
  for (const auto& [too_long, odd_every] : {std::pair{false, 200u}, std::pair{true, 200u},
                                            std::pair{false, 60000u}, std::pair{true, 60000u}}) {
    SCOPED_TRACE(::testing::Message() << (too_long ? "with a line too long" : "all lines fit")
                                      << ", odd lines 1 in " << odd_every);
    set_worker_count(16);
    std::mt19937_64 gen(too_long ? 3 : 4);
    std::string content;
    while (content.size() < (odd_every > 200 ? 20000000u : 3000000u)) {
      const std::size_t k = gen() % odd_every;
      content += k < std::size(kinds) ? kinds[k] : kinds[1 + k % 2];
      content += odd_every <= 200 || k < std::size(kinds) ? ends[gen() % std::size(ends)] : "\r\n";
      if (too_long && content.size() > 2000000 && content.size() < 2000100) {
        content += std::string(40000, 'z') + "\r\n";
      }
    }
    content += "last";
    if (gen() % 2 == 0) content += "\x1a";
    put_file("lines.txt", content);

    std::vector<std::string> ref;
    int ref_error = 0;
    {
      TextInput in(2, "lines.txt");
      while (!in.eof()) {
        try {
          ref.push_back(in.line());
        } catch (const RunError& e) {
          ref_error = e.number();
          break;
        }
      }
    }
    EXPECT_EQ(ref_error, too_long ? 15 : 0);
    TextInput in(1, "lines.txt");
    std::vector<std::string> got;
    std::vector<std::string_view> views;
    int error = 0;
    while (!in.eof()) {
      const std::size_t max = gen() % 3 == 0 ? 100000 : 1 + gen() % 300;
      std::size_t n = 0;
      try {
        n = in.lines(views, max);
      } catch (const RunError& e) {
        error = e.number();
        EXPECT_EQ(got.size(), ref.size()) << "the error comes after the good lines";
        break;
      }
      ASSERT_EQ(n, views.size());
      ASSERT_GE(n, 1u);
      ASSERT_LE(n, std::min(max, ref.size() - std::min(ref.size(), got.size())));
      got.insert(got.end(), views.begin(), views.end());
    }
    EXPECT_EQ(error, ref_error);
    ASSERT_EQ(got.size(), ref.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], ref[i]) << "line " << i;
    if (too_long) {
      EXPECT_EQ(error_of([&] { in.line(); }), 15) << "left at the start of the long line";
    }
  }
  set_worker_count(0);
}

}  // namespace
}  // namespace morlan
