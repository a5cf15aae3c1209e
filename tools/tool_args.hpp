// What the sample generators' command lines share: a failure with the usage (exit 2),
// numbers, and the terrain kinds by name.
#pragma once

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "disc.hpp"

namespace morlan::tool_args {

// Turns command-line text into values; number and terrain send text they can't use to fail, so a
// caller gets a valid value or the process ends.
struct Command {
  // Both strings are borrowed, must not be null, and usage must bring its own final newline.
  const char* program;
  const char* usage;

  // Being noreturn lets terrain end in this call without a return value.
  [[noreturn]] void fail(const std::string& why) const {
    std::fprintf(stderr, "%s: %s\n%s", program, why.c_str(), usage);
    std::exit(2);
  }

  template <typename T>
  T number(std::string_view opt, std::string_view text) const {
    T v{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Comparing end rejects trailing text: "12x" as an int parses 12 but stops at the x. Empty and
    // out-of-range text set ec.
    if (ec != std::errc() || end != text.data() + text.size())
      fail("bad value for " + std::string(opt) + ": \"" + std::string(text) + "\"");
    return v;
  }

  disc::Terrain terrain(std::string_view text) const {
    using disc::Terrain;
    // Names match exactly, case included.
    if (text == "hills") return Terrain::hills;
    if (text == "mountains") return Terrain::mountains;
    if (text == "relief") return Terrain::relief;
    if (text == "flat") return Terrain::flat;
    if (text == "pit") return Terrain::pit;
    if (text == "peak") return Terrain::peak;
    fail("unknown terrain \"" + std::string(text) + "\"");
  }
};

}  // namespace morlan::tool_args
