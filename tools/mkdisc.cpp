// morlan-mkdisc: writes a sample data disc into a folder and tells the window to type.
//
//   morlan-mkdisc DIR [--sw CODE] [--size NSxEW]
//                     [--terrain hills|mountains|relief|flat|pit|peak] [--seed N]
//                     [--sea FRACTION] [--holes N] [--upper-case]
//
// The last four lines of the output are the window answers ymax, ymin, xmax, xmin, one a
// line, ready to be typed (or piped) into the dialogue.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "disc.hpp"
#include "tool_args.hpp"

namespace {

constexpr const char* kUsage =
    "usage: morlan-mkdisc DIR [--sw CODE] [--size NSxEW]\n"
    "                     [--terrain hills|mountains|relief|flat|pit|peak] [--seed N]\n"
    "                     [--sea FRACTION] [--holes N] [--upper-case]\n";

const morlan::tool_args::Command cli{"morlan-mkdisc", kUsage};

}  // namespace

int main(int argc, char** argv) {
  morlan::disc::DiscSpec layout;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--upper-case") {
      layout.upper_case = true;
      continue;
    }
    if (arg.starts_with("--")) {
      if (i + 1 >= argc) cli.fail("missing value for " + std::string(arg));
      std::string_view val = argv[++i];
      if (arg == "--sw") {
        layout.south_west = val;
      } else if (arg == "--size") {
        std::size_t x = val.find('x');
        if (x == std::string_view::npos) cli.fail("--size wants NSxEW, e.g. 2x3");
        layout.sheets_ns = cli.number<int>(arg, val.substr(0, x));
        layout.sheets_ew = cli.number<int>(arg, val.substr(x + 1));
      } else if (arg == "--terrain") {
        layout.terrain = cli.terrain(val);
      } else if (arg == "--seed") {
        layout.seed = cli.number<unsigned>(arg, val);
      } else if (arg == "--sea") {
        layout.sea_fraction = cli.number<double>(arg, val);
      } else if (arg == "--holes") {
        layout.holes = cli.number<int>(arg, val);
      } else {
        cli.fail("unknown option " + std::string(arg));
      }
      continue;
    }
    if (!dir.empty()) cli.fail("more than one folder given");
    dir = arg;
  }
  if (dir.empty()) cli.fail("no folder given");

  try {
    morlan::disc::write_disc(dir, layout);
    std::vector<std::string> codes = morlan::disc::sheet_codes(layout);
    morlan::disc::Window w = morlan::disc::covering_window(layout);
    std::printf("%zu sheets (%d north-south x %d east-west), %s to %s, written to %s\n",
                codes.size(), layout.sheets_ns, layout.sheets_ew, codes.front().c_str(),
                codes.back().c_str(), dir.c_str());
    std::printf("window (ymax, ymin, xmax, xmin):\n%s", w.lines().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "morlan-mkdisc: %s\n", e.what());
    return 1;
  }
  return 0;
}
