// morlan-mkdem: writes sample elevation files (FG-GML, the 5 m and 10 m products) into a
// folder and tells the window that covers them.
//
//   morlan-mkdem DIR [--sw CODE] [--size NSxEW] [--product dem5a|dem5b|dem5c|dem10a|dem10b]
//                    [--terrain hills|mountains|relief|flat|pit|peak] [--seed N] [--sea F]
//                    [--datum jgd2011|jgd2000|jgd2024] [--shift-jis]
//                    [--pack files|zips|zip-of-zips] [--no-trim]
//
// The last four lines of the output are the window north, south, east and west, in decimal
// degrees, one a line, for morlan-gis area --north N --south S --east E --west W.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "dem.hpp"
#include "tool_args.hpp"

namespace {

// Holds the same choices that product(), packing() and the datum check in main accept, so a new
// value has to be added in both places. --help prints it to stdout.
constexpr const char* kUsage =
    "usage: morlan-mkdem DIR [--sw CODE] [--size NSxEW]\n"
    "                    [--product dem5a|dem5b|dem5c|dem10a|dem10b]\n"
    "                    [--terrain hills|mountains|relief|flat|pit|peak] [--seed N]\n"
    "                    [--sea FRACTION] [--datum jgd2011|jgd2000|jgd2024] [--shift-jis]\n"
    "                    [--pack files|zips|zip-of-zips] [--no-trim]\n";

const morlan::tool_args::Command cli{"morlan-mkdem", kUsage};

// Matches the whole text, case included: "dem5a" is taken, "DEM5A" goes to cli.fail. No return
// follows that call, so the function relies on fail not coming back.
morlan::dem::Product product(std::string_view text) {
  using morlan::dem::Product;
  if (text == "dem5a") return Product::dem5a;
  if (text == "dem5b") return Product::dem5b;
  if (text == "dem5c") return Product::dem5c;
  if (text == "dem10a") return Product::dem10a;
  if (text == "dem10b") return Product::dem10b;
  cli.fail("unknown product \"" + std::string(text) + "\"");
}

morlan::dem::Packing packing(std::string_view text) {
  using morlan::dem::Packing;
  if (text == "files") return Packing::files;
  if (text == "zips") return Packing::zips;
  if (text == "zip-of-zips") return Packing::zip_of_zips;
  cli.fail("unknown packing \"" + std::string(text) + "\"");
}

}  // namespace

// Reads the arguments left to right into a DemSpec; an option not given keeps the value DemSpec
// starts with, and one given twice keeps the last. Files are written only after the whole command
// line has been read.
int main(int argc, char** argv) {
  morlan::dem::DemSpec layout;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // The options without a value must be dealt with before the general "--" branch, which would
    // take the next argument as theirs: "--no-trim out" would lose its folder.
    if (arg == "--shift-jis") {
      layout.shift_jis = true;
      continue;
    }
    if (arg == "--no-trim") {
      layout.trim = false;
      continue;
    }
    if (arg.starts_with("--")) {
      // Comes before the name is looked at, so an unknown option in last place is reported as
      // lacking a value.
      if (i + 1 >= argc) cli.fail("missing value for " + std::string(arg));
      std::string_view val = argv[++i];
      if (arg == "--sw") {
        layout.south_west = val;
      } else if (arg == "--size") {
        // Splits at the first small x: "2x3" gives x = 1, hence "2" for north-south and "3" for
        // east-west. With "2x3x4" the second number is read from "3x4".
        std::size_t x = val.find('x');
        if (x == std::string_view::npos) cli.fail("--size wants NSxEW, e.g. 2x3");
        layout.meshes_ns = cli.number<int>(arg, val.substr(0, x));
        layout.meshes_ew = cli.number<int>(arg, val.substr(x + 1));
      } else if (arg == "--product") {
        layout.product = product(val);
      } else if (arg == "--terrain") {
        layout.terrain = cli.terrain(val);
      } else if (arg == "--seed") {
        layout.seed = cli.number<unsigned>(arg, val);
      } else if (arg == "--sea") {
        layout.sea_fraction = cli.number<double>(arg, val);
      } else if (arg == "--datum") {
        // The layout keeps the datum as text, so the spelling is checked here.
        if (val != "jgd2011" && val != "jgd2000" && val != "jgd2024") {
          cli.fail("unknown datum \"" + std::string(val) + "\"");
        }
        layout.datum = val;
      } else if (arg == "--pack") {
        layout.packing = packing(val);
      } else {
        cli.fail("unknown option " + std::string(arg));
      }
      continue;
    }
    // Options may stand before or after the folder. An empty argument leaves dir empty and so
    // counts as no folder.
    if (!dir.empty()) cli.fail("more than one folder given");
    dir = arg;
  }
  if (dir.empty()) cli.fail("no folder given");

  try {
    // Writing comes first: if it throws, nothing has gone to stdout.
    const std::vector<std::filesystem::path> paths = morlan::dem::write_dem(dir, layout);
    for (const std::filesystem::path& p : paths) std::printf("%s\n", p.c_str());
    const morlan::dem::Window w = morlan::dem::covering_window(layout);
    std::printf("%zu files of %s, %d north-south x %d east-west secondary meshes from %s, in %s\n",
                paths.size(), morlan::dem::product_name(layout.product), layout.meshes_ns,
                layout.meshes_ew, layout.south_west.c_str(), dir.c_str());
    // Must stay the last output, in this order, as the four closing lines are meant to be picked
    // up by position.
    std::printf(
        "window (north, south, east, west):\n%s\n%s\n%s\n%s\n",
        morlan::dem::degrees_text(w.north).c_str(), morlan::dem::degrees_text(w.south).c_str(),
        morlan::dem::degrees_text(w.east).c_str(), morlan::dem::degrees_text(w.west).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "morlan-mkdem: %s\n", e.what());
    return 1;
  }
  return 0;
}
