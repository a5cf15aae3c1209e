// The command line of morlan-gis: its two commands and their options, checked as the console
// dialogue checks its answers.
#pragma once

#include <map>
#include <optional>
#include <set>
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
  bool angles = false;   // --angles: the values as the pass's mean elevation angles
  bool no_bmp = false;   // --no-bmp
  std::string output;    // --output, empty for the current folder
  // georef
  std::string name;      // the base name, in the edge's encoding
  bool geotiff = false;  // --geotiff
  Datum datum = Datum::tokyo;
  // run --crs: the datum the GeoTIFFs are re-gridded onto; none when they stay on --datum.
  std::optional<Datum> crs;
};

// A command line that does not fit: the one-line message (without the program's name).
struct UsageError {
  std::string message;
};

// Parses argv[1..]; throws UsageError. Relative --disc folders are made absolute, since the
// run may change to --output first.
Options parse_options(const std::vector<std::string>& args);

extern const char* const usage_text;

// The pieces of a command line that the commands share; each throws UsageError naming the
// option. The options after the command: flags take no value, valued ones one (as
// "--x V" or "--x=V"); help is set for --help.
std::map<std::string, std::string> option_values(const std::vector<std::string>& args,
                                                 const std::set<std::string>& flags,
                                                 const std::set<std::string>& valued,
                                                 std::vector<std::string>& positional,
                                                 bool& help);
double option_number(const std::string& option, const std::string& text);
std::string option_text(const std::string& option, const std::string& text);
Datum option_datum(const std::string& text);
// The datum of --crs, none when it is not given or names the datum of the mesh codes.
std::optional<Datum> option_crs(const std::map<std::string, std::string>& given, Datum datum);
// Whether --angles was given, which only chooses what --values writes.
bool option_angles(const std::map<std::string, std::string>& given);
// The disc's folder as the drive answer, made absolute (a run may change folders first).
void set_disc(RunParameters& p, const std::string& text);
// The window tests of the dialogue, and a base name as its field input takes one (Shift-JIS).
void check_window(const RunParameters& p);
std::string plain_name(const std::string& text);

}  // namespace morlan::gis
