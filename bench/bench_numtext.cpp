// Numbers per second through the hot text forms of the work files, against the C library
// doing the nearest equivalent job (snprintf, strtold) in the same run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "runtime/numtext.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using morlan::numtext::Image;

constexpr std::size_t kCount = 400'000;
constexpr int kRepeats = 3;

// Best of a few passes over the inputs, in numbers per second.
template <class F>
double rate(std::size_t n, F&& pass) {
  // Each repeat runs the entire input, and the highest rate is kept, so a pass slowed by other
  // load on the machine does not lower the figure.
  double best = 0;
  for (int r = 0; r < kRepeats; ++r) {
    const auto t0 = Clock::now();
    pass();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    const double v = static_cast<double>(n) / s;
    if (v > best) best = v;
  }
  return best;
}

// Every timed loop stores its total here. Writes to a volatile must be carried out, so the
// compiler cannot drop the work that produced the total.
volatile std::size_t g_sink;

// Both arguments are rates, so a ratio above 1 means the library is faster than the C function.
void report(const char* form, double ours, double base, const char* base_name) {
  std::printf("%-34s %12.0f /s   %-22s %12.0f /s   ratio %6.2fx\n", form, ours, base_name, base,
              ours / base);
}

// The picture and the C format should describe the same field, or the two rates compare different
// work. The picture is parsed once, outside the timing, whereas snprintf interprets its format on
// every call.
void bench_image(const char* picture, const char* cfmt, const std::vector<double>& xs) {
  const Image im = morlan::numtext::parse_image(picture);
  std::string out;
  out.reserve(64 * 1024);
  const double ours = rate(xs.size(), [&] {
    std::size_t total = 0;
    for (double x : xs) {
      morlan::numtext::append_image(out, x, im);
      // Emptying at 60 KiB leaves 4 KiB of the reserved 64 KiB free, so appending a short number
      // does not make the string grow in the middle of a pass.
      if (out.size() > 60 * 1024) {
        total += out.size();
        out.clear();
      }
    }
    g_sink = total + out.size();
    out.clear();
  });
  const double base = rate(xs.size(), [&] {
    char buf[64];
    std::size_t total = 0;
    for (double x : xs) total += static_cast<std::size_t>(std::snprintf(buf, sizeof buf, cfmt, x));
    g_sink = total;
  });
  char name[64];
  std::snprintf(name, sizeof name, "image \"%s\"", picture);
  char bname[32];
  std::snprintf(bname, sizeof bname, "snprintf \"%s\"", cfmt);
  report(name, ours, base, bname);
}

}  // namespace

int main() {
  // The fixed seed repeats the same inputs from run to run. All the inputs draw from this one
  // generator, so adding or reordering a draw changes every later value.
  std::mt19937_64 gen(20240601);
  auto uniform = [&](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(gen);
  };

  std::vector<double> coords(kCount), elevations(kCount), angles(kCount);
  std::vector<float> singles(kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    coords[i] = i % 2 ? uniform(122, 154) : uniform(20, 46);
    // Rounds to one decimal: 12.34 becomes 123.4, then 123, then 12.3.
    singles[i] = static_cast<float>(std::round(uniform(-999.9, 9999.9) * 10) / 10);
    elevations[i] = singles[i];
    angles[i] = uniform(-1.6, 1.6);
  }

  std::printf("numbers per second, best of %d passes over %zu numbers\n", kRepeats, kCount);
  // Picture and format have equal widths: 4 + 1 + 9 = 14 characters here, and 7 in each of the
  // next two calls.
  bench_image("####.#########", "%14.9f", coords);
  bench_image("#####.#", "%7.1f", elevations);
  bench_image("##.####", "%7.4f", angles);

  {
    std::string out;
    out.reserve(64 * 1024);
    const double ours = rate(singles.size(), [&] {
      std::size_t total = 0;
      for (float f : singles) {
        morlan::numtext::append_free(out, f, morlan::numtext::single_digits);
        if (out.size() > 60 * 1024) {
          total += out.size();
          out.clear();
        }
      }
      g_sink = total + out.size();
      out.clear();
    });
    const double base = rate(singles.size(), [&] {
      char buf[64];
      std::size_t total = 0;
      for (float f : singles) {
        // The space flag puts a blank where a plus sign would stand, so 12.3 prints as " 12.3".
        total += static_cast<std::size_t>(std::snprintf(buf, sizeof buf, "% .6G", f));
      }
      g_sink = total;
    });
    report("free format, single (6 digits)", ours, base, "snprintf \"% .6G\"");
  }

  {
    // The shapes that work files and sheet records hand to the scanner.
    std::vector<std::string> texts(kCount);
    char buf[64];
    for (std::size_t i = 0; i < kCount; ++i) {
      // The six shapes take turns, so neighbouring texts differ in length, sign and decimals.
      switch (i % 6) {
        case 0:
          std::snprintf(buf, sizeof buf, " %.9f", uniform(122, 154));
          break;
        case 1:
          std::snprintf(buf, sizeof buf, "%.9f", uniform(20, 46));
          break;
        case 2:
          std::snprintf(buf, sizeof buf, "%.1f", uniform(-999.9, 9999.9));
          break;
        case 3:
          std::snprintf(buf, sizeof buf, "%.4f", uniform(0, 1));
          break;
        case 4:
          std::snprintf(buf, sizeof buf, "%.4f", uniform(-1.6, 1.6));
          break;
        default:
          std::snprintf(buf, sizeof buf, "%d", static_cast<int>(uniform(0, 100)));
          break;
      }
      texts[i] = buf;
    }
    const double ours = rate(texts.size(), [&] {
      long double sum = 0;
      for (const auto& t : texts) sum += morlan::numtext::scan_number(t).value;
      // The conversion needs a non-negative sum. The third shape averages about 4500, which keeps
      // the total far above zero despite its negative values.
      g_sink = static_cast<std::size_t>(sum);
    });
    const double base = rate(texts.size(), [&] {
      long double sum = 0;
      for (const auto& t : texts) sum += std::strtold(t.c_str(), nullptr);
      g_sink = static_cast<std::size_t>(sum);
    });
    report("scan_number", ours, base, "strtold");
  }
  return 0;
}
