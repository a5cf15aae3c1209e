/*
 * Checks numbered file channels end to end by writing real files, reading them back and comparing
 * bytes, values and error numbers. Helpers put and fetch raw bytes without going through the
 * channels, so a fault in a writer cannot hide behind a matching fault in a reader. Errors are
 * gathered as numbers through error_of, often with the file name they carry, and zero stands for
 * no error. The read rules are table driven: perform() plays a string of one-letter operations on
 * a file and returns one text per operation. Several tests change state of the whole process (code
 * page edge, resource limits, signal handling) and must put it back before they end.
 */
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
#include "runtime/text_input.hpp"
#include "support/channel_folder.hpp"
#include "support/internals.hpp"

namespace morlan {
namespace {

namespace fs = std::filesystem;

// In C++20 a u8 literal is made of char8_t and does not convert to std::string, hence the cast.
// Reading those bytes as char is allowed.
std::string utf8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

// ASSERT_TRUE needs a function returning void and leaves just this helper, so after a failed write
// the calling test still runs on.
void put_file(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good()) << p;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected bytes fails
// instead of throwing.
std::string get_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

using testing::error_of;

// Each branch makes a temporary that is destroyed at the end of its statement. A successful open
// therefore gives its number back at once, though an output mode leaves the new file behind.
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

class Channels : public testing::ChannelFolder {};

// Several system reasons share one number. EFBIG gives 67 just as ENOSPC does, and the file size
// limit tests further down depend on that.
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
  // Both characters have 5C, the code of the backslash, as their second byte. Replacing
  // backslashes byte by byte would tear them apart: 95 5C 5C 83 5C must become 95 5C 2F 83 5C.
  const std::string hyo = codepage::sjis(utf8(u8"表"));  // 95 5C
  const std::string so = codepage::sjis(utf8(u8"ソ"));   // 83 5C
  // These must hold before the table means anything: without the 5C trail bytes the cases would
  // pass without testing double-byte handling.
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
  // The edge is shared by the whole process. The loop uses EXPECT, which does not return on a
  // mismatch, so this reset is still reached.
  codepage::set_utf8_edge(false);
}

// Covers the round trip: print() without a separator adds CR LF, close() adds the 1A byte, and
// eof() on the reading side takes that last 1A as the end rather than as data.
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
  // Zones are 14 columns wide: "ab" is filled with 12 blanks and "xyz" with 11. The 300 letters
  // get 8, since 308 is 22 times 14, so long items are padded to the next zone and not wrapped.
  TextOutput out(2, "items.txt");
  out.print("ab", Sep::zone);
  out.print("c", Sep::none);
  // An integer takes a sign place in front and a blank behind: 5 gives " 5 " and -12 gives "-12 ",
  // which join to "c 5 -12 ".
  out.print_int(5, Sep::none);
  out.print_int(-12);
  out.print("a\tb");
  // Raw text counts towards the column, so the empty zone item after it adds 11 blanks and not 14.
  out.write_raw("xyz");
  out.print("", Sep::zone);
  out.print("");
  out.print(std::string(300, 'w'), Sep::zone);
  out.print_int(0);
  // Sep::zone adds no blanks after an image item. The one blank before 139.5 in the expected text
  // comes from the second image, whose four places before the point hold three digits.
  out.print_image(-1.5, numtext::parse_image("#####.#"), Sep::zone);
  out.print_image(139.5, numtext::parse_image("####.#########"));
  // A line end inside raw text puts the column back to zero, which is why "q" is followed by 13
  // blanks.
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
  // The length is given because the literal holds NUL bytes and would otherwise stop after the
  // first byte. It is 4 + 4 + 1 + 3 = 12, and the 1A among them is data from write_byte(), not a
  // closing byte.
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
// Runs one read per letter on a fresh file. A read that fails leaves the lambda before its
// push_back, so each letter yields exactly one entry, either a value or an error, and the result
// lines up with the letters.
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
              // 17 significant digits tell any two doubles apart, so comparing the texts is as
              // strict as comparing the values. For single precision 9 digits do the same.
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
  // Closing frees number 1 and the file before removal, so the next case starts with neither in
  // use.
  in.close();
  std::remove("case.txt");
  return got;
}

// Must use the same format as the 'd' branch of perform(), or equal values would compare as
// different texts.
std::string D(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}
// Pairs with the 'f' branch of perform() in the same way: both formats have to change together.
std::string F(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
  return buf;
}
std::string I(long long v) { return std::to_string(v); }
const std::string kEof = "eof";
const std::string kMore = "more";

// Expected holds one entry for each letter of reads, because perform() also records the failed
// reads.
struct ReadCase {
  const char* what;
  std::string content;
  const char* reads;
  std::vector<std::string> expected;
};

// A text read placed after a failed numeric read shows where the position was left. With "1,,2"
// and "iiti", the first i takes 1 and its comma, the second meets a comma and raises 58 without
// passing it, t takes the empty field and its comma, and the last i reads 2. Range is judged after
// rounding halves to even: -32768.5 becomes -32768 and fits 16 bits, while 32767.5 becomes 32768
// and raises 58.
TEST_F(Channels, FieldAndLineInput) {
  // Built with a count, since a string made from a literal "\0" would be empty.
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
  // The trace puts the case's description into a failure message, and EXPECT lets the remaining
  // cases run.
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(perform(c.content, c.reads), c.expected);
  }
}

// Fields and lines that cross the end of the read buffer must come out whole. The lines are
// those of point.txt, 39 bytes with their line end, so buffer ends at powers of two fall
// inside numbers; the long text records cross it as sheet records do.
TEST_F(Channels, ReadsAcrossTheBufferEnd) {
  // 60000 lines of 39 bytes and one closing byte make 2340001 bytes. No power of two is a multiple
  // of 39, so the first end of a buffer of such a size cannot fall exactly between two lines.
  std::string content;
  std::vector<std::string> lines;
  std::vector<double> numbers;
  for (int k = 0; k < 60000; ++k) {
    char buf[64];
    const double lon = 139.75 + k * 0.000625;
    const double lat = 35.75 - k * 0.000416666;
    const double h = (k % 20000) * 0.5 - 999.9;
    std::snprintf(buf, sizeof buf, "%14.9f,%14.9f,%7.1f", lon, lat, h);
    // Guards the fixed layout that the offsets below rely on: 14 + 1 + 14 + 1 + 7 = 37, so the
    // fields start at 0, 15 and 30.
    ASSERT_EQ(std::strlen(buf), 37u);
    lines.push_back(buf);
    content += buf;
    content += "\r\n";
    for (const char* p : {buf, buf + 15, buf + 30}) {
      // Expected values come from the printed text and not from lon, lat and h, because the text
      // is rounded to 9 or 1 decimals. strtold stops at the comma by itself.
      numbers.push_back(static_cast<double>(std::strtold(p, nullptr)));
    }
  }
  content += '\x1a';
  put_file("point.txt", content);

  TextInput by_fields(1, "point.txt");
  std::size_t n = 0;
  while (!by_fields.eof()) {
    // Stops the test before numbers[n] is read past its end if the reader yields too many fields.
    // The count check after the loop catches too few.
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
    // Uses the form that fills the caller's string, where the other tests use the one that returns
    // a string.
    by_lines.line(line);
    ASSERT_EQ(line, lines[n]) << "line " << n;
    ++n;
  }
  EXPECT_EQ(n, lines.size());
  by_lines.close();

  std::string records;
  std::vector<std::string> texts;
  for (int k = 0; k < 1200; ++k) {
    // Lengths run from 1001 to about 2000 bytes and change from record to record, so buffer ends
    // meet the texts at varying places.
    texts.push_back(std::to_string(k) +
                    std::string(1000 + k % 1009, static_cast<char>('a' + k % 26)));
    // The two leading blanks are not in texts, as field_text() has to drop them, also when a
    // buffer ends close to them.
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
  // The number is checked before the file is touched: a refused open must not leave an empty file.
  // The busy number 7 below follows the same rule.
  EXPECT_FALSE(file_exists("a.txt"));

  TextOutput a(7, "a.txt");
  std::string file;
  EXPECT_EQ(error_of([] { TextOutput(7, "b.txt"); }, &file), 52);
  EXPECT_EQ(file, "b.txt");
  EXPECT_FALSE(file_exists("b.txt"));
  a.print("still open");
  a.close();
  // A second close does nothing. The comparison of a.txt below would show a second 1A if it wrote
  // again.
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
  // The destructor ends the file just as close() does, so a text output that was never printed to
  // still holds its one closing byte.
  EXPECT_EQ(get_file("c.txt"), "\x1a");
}

// Every row opens number 1, so a failed open that kept its number would make the next row report
// 52. The length rows differ in cause: 261 bytes break the limit of 260, while 256 bytes pass it
// but exceed the 255 that common file systems allow for one name part.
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
    // The error carries the name as the caller wrote it, backslashes included, and not the
    // converted one.
    EXPECT_EQ(file, c.name);
  }
  // Proves that the refused output opens did not truncate the file.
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
  // Just the soft limit is lowered. With the hard limit left alone, an unprivileged process may
  // raise it again afterwards.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fds;
  // Uses up descriptors until open() itself fails, so none is left for the channel whatever was
  // open before.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
  const int err = error_of([] { TextOutput(1, "many.txt"); });
  // Descriptors and limit are given back before the result is checked, so that reporting a failure
  // can open files again.
  for (int fd : fds) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(err, 66);
}

TEST_F(Channels, AccessDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not refuse the super-user";
  fs::create_directory("locked");
  // Without write permission the folder can be searched but takes no new entry, so creating x.txt
  // is refused with EACCES, number 75.
  fs::permissions("locked", fs::perms::owner_read | fs::perms::owner_exec);
  const int err = error_of([] { TextOutput(1, "locked\\x.txt"); });
  fs::permissions("locked", fs::perms::owner_all);
  EXPECT_EQ(err, 75);
}

// Needs a file system that tells case apart, since both.txt and BOTH.TXT must exist side by side.
// With both present the exact name wins, hence "lower".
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
  // The bytes are 95 5C, 5C, 95 5C and ".txt". Of the three 5C bytes just the middle one separates
  // folder and file.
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
  // Later tests expect the Shift-JIS edge, so the switch has to be undone here.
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
    // An open file is refused under its plain name, with a leading ".\" and by its full path, so
    // comparing the names as text would not be enough.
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
    // Deleting takes the exact name: opening "zumei.csv" finds ZUMEI.CSV, but deleting under the
    // lower-case name reports 63.
    EXPECT_EQ(error_of([] { delete_file("zumei.csv"); }), 63);
  }
  EXPECT_EQ(error_of([] { delete_file("ZUMEI.CSV"); }), 0);

  fs::create_directory("folder");
  EXPECT_EQ(error_of([] { delete_file("folder"); }), 55);
}

// The run frame closes every channel before its report: what was printed before the error
// is on disk, each output text file with exactly one closing byte.
TEST_F(Channels, BufferedOutputSurvivesAnError) {
  // Lives outside the block so the file can be compared twice: after close_all_channels(), and
  // again once the destructors of the already closed channels have run.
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
        // The cast keeps the low 8 bits, so 1A turns up in the data many times. The size check of
        // exactly 40000 shows that no closing byte is added to binary output.
        image.write_byte(static_cast<std::uint8_t>(k));
      }
      world.print("0.000625");
      // Ends the lambda with error 11 while all three channels are open and may still hold
      // buffered output.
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
    // A soft limit cannot exceed the hard one, so a hard limit under 4096 bytes makes the test
    // unusable and ok() false.
    ok_ = ::getrlimit(RLIMIT_FSIZE, &old_) == 0 &&
          (old_.rlim_max == RLIM_INFINITY || old_.rlim_max >= 4096);
    if (!ok_) return;
    // By default SIGXFSZ ends the process. When it is ignored, the write fails with EFBIG instead,
    // which becomes error 67.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit low = old_;
    low.rlim_cur = 4096;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &low) == 0;
  }
  ~FileSizeLimit() { lift(); }
  // Tests call this early, before they check results, and the destructor calls it again. Clearing
  // ok_ makes the second call do nothing.
  void lift() {
    if (!ok_) return;
    ::setrlimit(RLIMIT_FSIZE, &old_);
    // The signal comes back after the limit. In the other order a write in between could still hit
    // the limit and end the process.
    std::signal(SIGXFSZ, previous_);
    ok_ = false;
  }
  // Meaningful right after construction, since lift() also sets it to false.
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  void (*previous_)(int) = SIG_DFL;
  bool ok_ = false;
};

// 98 letters and CR LF make 100 bytes a line, so 100 printed lines are 10000 bytes, well over the
// limit of 4096.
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
  // Set after printing, so that close() is the call that meets the limit.
  FileSizeLimit limit;
  if (!limit.ok()) GTEST_SKIP() << "the file size limit cannot be set";
  std::string file;
  const int err = error_of([&] { out.close(); }, &file);
  limit.lift();
  EXPECT_EQ(err, 67);  // the size limit is a full disk for this process
  EXPECT_EQ(file, "retry.txt");
  EXPECT_TRUE(out.is_open());
  EXPECT_EQ(fs::file_size("retry.txt"), 4096u);
  // Must go on where the failed close stopped: 4096 bytes are on disk, and the remaining 5904 and
  // the 1A follow. Starting over would repeat text, and dropping the buffer would lose it.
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
    // Binary output adds no line ends, so this file would come to 9800 bytes, also beyond the
    // limit.
    bigger.write(std::span(reinterpret_cast<const std::uint8_t*>(kLine.data()), kLine.size()));
  }
  FileSizeLimit limit;
  if (!limit.ok()) GTEST_SKIP() << "the file size limit cannot be set";
  std::string file;
  const int err = error_of([] { close_all(); }, &file);
  limit.lift();
  EXPECT_EQ(err, 67);
  // Both big.txt and bigger.bin fail. The report names the one with the lower number, which was
  // also opened first.
  EXPECT_EQ(file, "big.txt");
  EXPECT_FALSE(small.is_open());
  EXPECT_FALSE(big.is_open());
  EXPECT_FALSE(bigger.is_open());
  EXPECT_EQ(get_file("small.txt"), "ok\r\n\x1a");
  // Reaching 4096 bytes shows that bigger.bin was still written after big.txt had failed. Unlike a
  // single close(), close_all() leaves no channel open for a retry.
  EXPECT_EQ(fs::file_size("bigger.bin"), 4096u);
}

}  // namespace
}  // namespace morlan
