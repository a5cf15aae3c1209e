// Records a writer kept against the file's text: whatever became of the file after it was
// written, a reader of the kept records gives what batched input gives from the text, and
// takes what it can.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "runtime/channels.hpp"
#include "runtime/items.hpp"
#include "runtime/known_records.hpp"
#include "runtime/parallel.hpp"
#include "runtime/stretch_log.hpp"
#include "runtime/text_input.hpp"
#include "support/channel_folder.hpp"
#include "support/run.hpp"

namespace morlan {
namespace {

class KnownRecordsTest : public testing::ChannelFolder {};

void append_record(std::string& text, const std::int16_t* v, std::size_t fields) {
  for (std::size_t j = 0; j < fields; ++j) {
    if (j > 0) text += ',';
    items::append_int(text, v[j]);
  }
  text += "\r\n";
}

// The values and the error that ended the reading, room records at a time.
struct Read {
  std::vector<std::int16_t> values;
  int error = 0;
};

template <class Next>
Read read_all(std::size_t room, std::size_t fields, Next next) {
  Read r;
  std::vector<std::int16_t> out(room * fields);
  try {
    while (const std::size_t n = next(std::span(out)))
      r.values.insert(r.values.end(), out.begin(), out.begin() + n * fields);
  } catch (const RunError& e) {
    r.error = e.number();
  }
  close_all_channels();
  return r;
}

TEST_F(KnownRecordsTest, KeptRecordsReadAsTheText) {
  set_worker_count(8);
  for (const std::size_t fields : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(fields);
    std::mt19937_64 gen(fields);
    const std::size_t records = 150000;
    std::vector<std::int16_t> values(records * fields);
    for (auto& v : values) v = static_cast<std::int16_t>(static_cast<int>(gen() % 4402) - 2201);
    // Written through a channel in pieces of uneven length, each kept as it goes out.
    std::string text;
    std::vector<std::size_t> starts;
    KnownRecords known(fields);
    {
      std::filesystem::remove(dir_ / "w.txt");
      TextOutput out(2, "w.txt");
      for (std::size_t i = 0; i < records;) {
        const std::size_t n = std::min<std::size_t>(1 + gen() % 20000, records - i);
        std::string piece;
        for (std::size_t k = i; k < i + n; ++k) {
          starts.push_back(text.size() + piece.size());
          append_record(piece, &values[k * fields], fields);
        }
        out.write_raw(piece);
        known.add(piece, std::span(values).subspan(i * fields, n * fields));
        text += piece;
        i += n;
      }
      out.close();
      known.seal(out);
    }
    starts.push_back(text.size());
    const auto record = [&](std::size_t i) {
      return text.substr(starts[i], starts[i + 1] - starts[i]);
    };
    std::string digit = text;
    digit[starts[77777] + 2] = digit[starts[77777] + 2] == '1' ? '2' : '1';
    const std::size_t mid = starts[90000];
    struct Variant {
      const char* what;
      std::string text;
      bool in_place;  // the same file written over, its length kept
    };
    // The file as its writer closed it first; then each change, after which nothing is taken.
    const Variant variants[] = {
        {"as written", "", false},
        {"a digit changed in place", digit, true},
        {"written again, the same bytes", text, false},
        {"a record more", text.substr(0, mid) + record(5) + text.substr(mid), false},
        {"cut short", text.substr(0, starts[120000]), false},
        {"a damaged record",
         text.substr(0, mid) + (fields == 1 ? " x\r\n" : " 12 ,x\r\n") + text.substr(mid), false},
        {"a value beyond 16 bits",
         text.substr(0, mid) + (fields == 1 ? " 40000 \r\n" : " 3 , 40000 \r\n") + text.substr(mid),
         false},
    };
    for (const Variant& v : variants) {
      SCOPED_TRACE(v.what);
      const bool as_written = v.text.empty();
      if (v.in_place) {
        std::FILE* f = std::fopen("w.txt", "r+b");
        ASSERT_NE(f, nullptr);
        std::fwrite(v.text.data(), 1, v.text.size(), f);
        std::fclose(f);
      } else if (!as_written) {
        testing::write_file(dir_ / "w.txt", v.text + "\x1A");
      }
      {
        // The kept records are the file whole only as written.
        TextInput in(1, "w.txt");
        EXPECT_EQ(KnownReader(in, &known, fields).takes_all(), as_written);
        in.close();
      }
      for (const std::size_t room : {std::size_t{1}, std::size_t{5000}, std::size_t{65536}}) {
        SCOPED_TRACE(room);
        const Read expected =
            read_all(room, fields,
                     [in = std::make_shared<TextInput>(1, "w.txt"),
                      fields](std::span<std::int16_t> out) { return in->records(out, fields); });
        std::size_t taken = 0;
        const Read got = read_all(
            room, fields,
            [&, in = std::make_shared<TextInput>(1, "w.txt"),
             reader = std::shared_ptr<KnownReader>()](std::span<std::int16_t> out) mutable {
              if (!reader) reader = std::make_shared<KnownReader>(*in, &known, fields);
              const std::size_t n = reader->records(out);
              taken = reader->taken();
              return n;
            });
        EXPECT_EQ(got.error, expected.error);
        EXPECT_EQ(got.values, expected.values);
        if (as_written) {
          EXPECT_EQ(got.values, values);
        }
        // All of it taken, whatever the room, as long as the file is as written.
        EXPECT_EQ(taken, as_written ? records : 0u);
      }
    }
  }
  set_worker_count(0);
}

// A writer whose text and values disagree keeps nothing from there on; the file is read
// from its text.
TEST_F(KnownRecordsTest, TextAndValuesThatDisagreeEndWhatIsKept) {
  const std::int16_t good[] = {1, 2, 3};
  std::string first, second;
  for (const std::int16_t v : good) append_record(first, &v, 1);
  append_record(second, &good[0], 1);
  append_record(second, &good[1], 1);
  const std::vector<std::int16_t> want = {1, 2, 3, 1, 2, 1, 2, 3};
  for (const std::size_t values : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(values);
    KnownRecords known(1);
    {
      std::filesystem::remove(dir_ / "w.txt");
      TextOutput out(2, "w.txt");
      out.write_raw(first + second + first);
      known.add(first, good);
      known.add(second, std::span(good).first(values));  // two lines
      known.add(first, good);                            // after the fault: not kept
      out.close();
      known.seal(out);
    }
    EXPECT_EQ(known.stretches().size(), 1u);
    TextInput in(1, "w.txt");
    KnownReader reader(in, &known, 1);
    EXPECT_FALSE(reader.takes_all());  // the file is as written, but not all of it kept
    std::vector<std::int16_t> out(100);
    ASSERT_EQ(reader.records(out), 8u);
    EXPECT_EQ(reader.taken(), 3u);
    EXPECT_EQ(std::vector<std::int16_t>(out.begin(), out.begin() + 8), want);
    in.close();
  }
}

// The digest that proves a stretch unchanged tells apart texts that differ anywhere: a byte
// changed at any place, stripes of the text swapped, a byte added or dropped, a zero added.
TEST(StretchDigest, ChangesWithEveryChange) {
  std::mt19937_64 gen(11);
  std::string text(300, ' ');
  for (char& c : text) c = static_cast<char>(' ' + gen() % 90);
  const std::uint64_t d = digest_of(text.data(), text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (const char flip : {'\x01', '\x80'}) {
      std::string t = text;
      t[i] = static_cast<char>(t[i] ^ flip);
      EXPECT_NE(digest_of(t.data(), t.size()), d) << i;
    }
  }
  std::string swapped = text.substr(64, 64) + text.substr(0, 64) + text.substr(128);
  std::string halves = text;
  std::swap_ranges(halves.begin(), halves.begin() + 8, halves.begin() + 8);
  const std::string variants[] = {swapped,
                                  halves,
                                  text + '\0',
                                  text + ' ',
                                  text.substr(1),
                                  text.substr(0, 299),
                                  text.substr(0, 128) + 'x' + text.substr(128)};
  for (const std::string& t : variants) EXPECT_NE(digest_of(t.data(), t.size()), d);
  EXPECT_EQ(digest_of(text.data(), text.size()), d);
  EXPECT_NE(digest_of("", 0), digest_of("\0", 1));
}

}  // namespace
}  // namespace morlan
