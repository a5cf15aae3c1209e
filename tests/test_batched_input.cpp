// Batched field and line input against the field and line reads they stand for, on work
// files of the shapes the program writes, with odd and damaged records mixed in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/frame.hpp"
#include "runtime/parallel.hpp"
#include "runtime/text_input.hpp"
#include "support/channel_folder.hpp"
#include "support/run.hpp"

namespace morlan {
namespace {

class BatchedReads : public testing::ChannelFolder {};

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
  testing::write_file("work.txt", file.build(bytes, odd, damage));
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

TEST_F(BatchedReads, BatchedRecordsReadAsFieldInput) {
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
TEST_F(BatchedReads, BatchedDoublesMatchFieldInputBitForBit) {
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
  testing::write_file("work.txt", text);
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
TEST_F(BatchedReads, SmallIntegerRecordsAtTheirEdges) {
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
      testing::write_file("work.txt", plain + plain + c + plain);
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
TEST_F(BatchedReads, FieldsAtTheEndOfTheBuffer) {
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
      testing::write_file("edge.txt", content);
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
TEST_F(BatchedReads, BatchedRecordsAcrossRefills) {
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
  testing::write_file("long.txt", content);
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
TEST_F(BatchedReads, BatchedLinesReadAsLineInput) {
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
    testing::write_file("lines.txt", content);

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
      EXPECT_EQ(testing::error_of([&] { in.line(); }), 15) << "left at the start of the long line";
    }
  }
  set_worker_count(0);
}

}  // namespace
}  // namespace morlan
