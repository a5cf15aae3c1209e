// Batched field input against the field-by-field loop it replaces, on work files of full
// size in the four record shapes the program writes, with plain read() calls as the floor.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "runtime/parallel.hpp"
#include "runtime/text_input.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 2200 x 2200 points: the shapes below derive a column from i % 2200 and a row from i / 2200, so
// both stay within 0 to 2199 and fit an int16.
constexpr std::size_t kRecords = 4'840'000;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// v / 10^decimals right-aligned in width, as an image field prints it.
void put_fixed(std::string& out, std::int64_t v, int decimals, int width) {
  // The digits are made from the last to the first, so they are written backwards from the end of
  // buf. For example -999 with 1 decimal and width 7 gives 9, the point, 99 and the sign, then two
  // blanks go in front: "  -99.9".
  char buf[32];
  char* e = buf + sizeof buf;
  char* p = e;
  const bool neg = v < 0;
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-v) : static_cast<std::uint64_t>(v);
  for (int i = 0; i < decimals; ++i) {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  }
  if (decimals > 0) *--p = '.';
  // Runs at least once, so a value below one keeps its zero: 5 with 1 decimal prints as 0.5.
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (neg) *--p = '-';
  // Width is a minimum: 0 means no padding, and a longer number is not cut.
  for (int i = static_cast<int>(e - p); i < width; ++i) out.push_back(' ');
  out.append(p, static_cast<std::size_t>(e - p));
}

// A printed integer: blank or "-", digits, blank.
void put_int(std::string& out, int v) {
  // The sign's place is filled even for positive numbers: 7 becomes " 7 " and -7 becomes "-7 ".
  out += v < 0 ? '-' : ' ';
  out += std::to_string(v < 0 ? -v : v);
  out += ' ';
}

// One kind of work file. fields must equal the number of values record writes on a line, since the
// readers size and step their arrays by it, and integers decides whether they are read as int16 or
// double.
struct Shape {
  const char* name;
  const char* file;
  std::size_t fields;
  bool integers;
  // Appends one whole line, with its CR LF, to out. The lambdas capture nothing, so they convert
  // to a plain function pointer.
  void (*record)(std::string& out, std::size_t i, std::mt19937_64& gen);
};

const Shape kShapes[] = {
    {"point.txt (3 doubles)", "point.txt", 3, false,
     [](std::string& out, std::size_t i, std::mt19937_64& gen) {
       // Columns step by 0.000625: i = 1 prints 139.750625000, which is 13 characters and so gets
       // one leading blank.
       put_fixed(out, 139'750'000'000 + static_cast<std::int64_t>(i % 2200) * 625'000, 9, 14);
       out += ',';
       // Falls by 0.000416667 after each 2200 records: i = 2200 prints 35.749583345.
       put_fixed(out, 35'750'000'012 - static_cast<std::int64_t>(i / 2200) * 416'667, 9, 14);
       out += ',';
       // Tenths from -99.9 to 3900.0, so negative values are parsed too.
       put_fixed(out, static_cast<std::int64_t>(gen() % 40000) - 999, 1, 7);
       out += "\r\n";
     }},
    {"point.tmp (2 int16)", "point.tmp", 2, true,
     [](std::string& out, std::size_t i, std::mt19937_64&) {
       put_int(out, static_cast<int>(i % 2200));
       out += ',';
       put_int(out, static_cast<int>(i / 2200));
       out += "\r\n";
     }},
    {".mid (6 doubles)", "openness.mid", 6, false,
     [](std::string& out, std::size_t, std::mt19937_64& gen) {
       put_fixed(out, static_cast<std::int64_t>(gen() % 40000) - 999, 1, 0);
       out += ',';
       put_fixed(out, static_cast<std::int64_t>(gen() % 900), 1, 0);
       out += ',';
       put_fixed(out, static_cast<std::int64_t>(gen() % 900), 1, 0);
       out += ',';
       put_fixed(out, static_cast<std::int64_t>(gen() % 100), 2, 0);
       out += ',';
       put_fixed(out, static_cast<std::int64_t>(gen() % 16000), 4, 0);
       out += ',';
       put_fixed(out, static_cast<std::int64_t>(gen() % 32000) - 16000, 4, 0);
       out += "\r\n";
     }},
    {"bin / level (1 int16)", "level.bin", 1, true,
     [](std::string& out, std::size_t, std::mt19937_64& gen) {
       put_int(out, static_cast<int>(gen() % 256));
       out += "\r\n";
     }},
};

std::size_t write_file(const Shape& shape) {
  std::FILE* f = std::fopen(shape.file, "wb");
  if (f == nullptr) {
    std::perror(shape.file);
    std::exit(1);
  }
  // A fixed seed, started afresh for each file, so repeated runs measure the same bytes.
  std::mt19937_64 gen(20240611);
  std::string chunk;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < kRecords; ++i) {
    shape.record(chunk, i, gen);
    if (chunk.size() > (1u << 20) || i + 1 == kRecords) {
      // The DOS end-of-file character follows the last record's line end and counts towards the
      // file's size.
      if (i + 1 == kRecords) chunk += '\x1a';
      std::fwrite(chunk.data(), 1, chunk.size(), f);
      bytes += chunk.size();
      chunk.clear();
    }
  }
  std::fclose(f);
  return bytes;
}

double read_floor(const char* file) {
  std::vector<char> buf(1 << 20);
  const auto t0 = Clock::now();
  const int fd = ::open(file, O_RDONLY);
  std::size_t total = 0;
  for (;;) {
    // Stops at the end of the file and also on an error. A failed open ends here too, with total
    // still 0, which the message below reports.
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const double s = seconds_since(t0);
  if (total == 0) std::printf("nothing read from %s\n", file);
  return s;
}

// Reads the whole file through records(), timing the open and close as well. out must already hold
// kRecords * fields values.
template <class T>
double batched(const Shape& shape, std::vector<T>& out) {
  const auto t0 = Clock::now();
  morlan::TextInput in(1, shape.file);
  std::size_t n = 0;
  while (!in.eof()) {
    // Each call continues behind the n records already stored, so a call may return fewer than the
    // span has room for.
    n += in.records(std::span<T>(out).subspan(n * shape.fields), shape.fields);
  }
  in.close();
  const double s = seconds_since(t0);
  if (n != kRecords) std::printf("records() read %zu records\n", n);
  return s;
}

// Fills out in the same order as batched(), so that measure() can compare the two arrays byte by
// byte.
template <class T>
double field_by_field(const Shape& shape, std::vector<T>& out) {
  const auto t0 = Clock::now();
  morlan::TextInput in(1, shape.file);
  std::size_t i = 0;
  while (!in.eof()) {
    for (std::size_t j = 0; j < shape.fields; ++j) {
      if constexpr (std::is_same_v<T, double>) {
        out[i++] = in.field_double();
      } else {
        out[i++] = in.field_int16();
      }
    }
  }
  in.close();
  return seconds_since(t0);
}

// The same file as lines: lines() against line() one at a time; returns the line count.
std::size_t by_lines(const Shape& shape, bool batched, double& seconds) {
  const auto t0 = Clock::now();
  morlan::TextInput in(1, shape.file);
  std::size_t n = 0;
  if (batched) {
    std::vector<std::string_view> views;
    while (!in.eof()) n += in.lines(views, 100000);
  } else {
    std::string line;
    while (!in.eof()) {
      in.line(line);
      ++n;
    }
  }
  in.close();
  seconds = seconds_since(t0);
  return n;
}

template <class T>
void measure(const Shape& shape, std::size_t bytes) {
  // Both arrays are allocated and zeroed before any clock starts, so that cost stays out of the
  // timings.
  std::vector<T> fast(kRecords * shape.fields), slow(kRecords * shape.fields);
  double floor = 1e9, best = 1e9;
  for (int r = 0; r < 3; ++r) floor = std::min(floor, read_floor(shape.file));
  for (int r = 0; r < 3; ++r) best = std::min(best, batched(shape, fast));
  const double scalar = field_by_field(shape, slow);
  // Compares bits, not values: even 0.0 against -0.0 would count as a difference.
  const bool same = std::memcmp(fast.data(), slow.data(), fast.size() * sizeof(T)) == 0;
  const double mb = static_cast<double>(bytes) / 1e6;
  const double recs = static_cast<double>(kRecords);
  std::printf("%-22s %7.1f MB\n", shape.name, mb);
  std::printf("  records()      %8.3f s %10.2f M rec/s %8.0f MB/s\n", best, recs / best / 1e6,
              mb / best);
  // The factor is time over time: 2 s for the loop against 0.5 s for records() shows 4.0x.
  std::printf("  field by field %8.3f s %10.2f M rec/s %8.0f MB/s   records() %.1fx faster\n",
              scalar, recs / scalar / 1e6, mb / scalar, scalar / best);
  std::printf("  read() floor   %8.3f s %10.2f M rec/s %8.0f MB/s   records() takes %.2fx\n", floor,
              recs / floor / 1e6, mb / floor, best / floor);
  if (!same) std::printf("  VALUES DIFFER between records() and the field loop\n");
  double batched_lines = 1e9, single_lines = 1e9, s;
  std::size_t lines = 0;
  for (int r = 0; r < 3; ++r) {
    lines = by_lines(shape, true, s);
    batched_lines = std::min(batched_lines, s);
  }
  // The single pass of line() runs inside this condition and overwrites single_lines through the
  // reference.
  if (by_lines(shape, false, single_lines) != lines) std::printf("  LINE COUNTS DIFFER\n");
  std::printf("  lines()        %8.3f s %10.2f M lines/s %6.0f MB/s   line() %.3f s, %.1fx\n",
              batched_lines, static_cast<double>(lines) / batched_lines / 1e6, mb / batched_lines,
              single_lines, single_lines / batched_lines);
}

}  // namespace

// Arguments: optionally a worker count and a part of a shape's name, to look at one shape.
int main(int argc, char** argv) {
  if (argc > 1) morlan::set_worker_count(static_cast<unsigned>(std::atoi(argv[1])));
  // Matched anywhere in the name and case-sensitive: "int16" selects both integer shapes.
  const char* only = argc > 2 ? argv[2] : nullptr;
  std::string pattern = (fs::temp_directory_path() / "morlan-bench-fields-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  const fs::path previous = fs::current_path();
  // The shapes name their files without a folder, so writing, reading and removing them all depend
  // on this working directory.
  fs::current_path(dir);
  std::printf("%zu records a file, %u workers; best of 3 for records(), lines() and read()\n",
              kRecords, morlan::worker_count());
  for (const Shape& shape : kShapes) {
    if (only != nullptr && std::strstr(shape.name, only) == nullptr) continue;
    const std::size_t bytes = write_file(shape);
    if (shape.integers) {
      measure<std::int16_t>(shape, bytes);
    } else {
      measure<double>(shape, bytes);
    }
    // Removed before the next shape is written, so only one full-size file takes up disk space at
    // a time.
    fs::remove(shape.file);
  }
  // Leave the temporary folder before deleting it, so the process does not stay in a removed
  // directory.
  fs::current_path(previous);
  fs::remove_all(dir);
  return 0;
}
