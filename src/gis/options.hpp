// The command line of morlan-gis: its two commands and their options, checked as the console
// dialogue checks its answers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "extraction/dialogue.hpp"
#include "gis/geo.hpp"

namespace morlan::gis {

enum class Command { help, version, run, georef };

struct Options {
  Command command = Command::help;
  // run
  RunParameters run;     // as the dialogue leaves them; texts in Shift-JIS
  std::string disc;      // --disc as given, in the edge's encoding
  bool values = false;   // --values
  bool no_bmp = false;   // --no-bmp
  std::string output;    // --output, empty for the current folder
  // georef
  std::string name;      // the base name, in the edge's encoding
  bool geotiff = false;  // --geotiff
  Datum datum = Datum::tokyo;
};

// A command line that does not fit: the one-line message (without the program's name).
struct UsageError {
  std::string message;
};

// Parses argv[1..]; throws UsageError. Relative --disc folders are made absolute, since the
// run may change to --output first.
Options parse_options(const std::vector<std::string>& args);

extern const char* const usage_text;

}  // namespace morlan::gis
