/*
 * Turns the command line into an Options for the commands to run from, or throws UsageError with
 * the message for the user. parse_options picks the command, has option_values sort the remaining
 * arguments by the options that command knows, then converts and checks the values. Window limits
 * and the name go through the console's field reader, and texts through its Shift-JIS conversion,
 * so that a run gets what the session would have got. The first fault found ends the parse.
 */
#include "gis/options.hpp"

#include <filesystem>
#include <map>
#include <set>
#include <string_view>

#include "runtime/codepage.hpp"
#include "runtime/console.hpp"

namespace morlan::gis {

// Written to standard output as it stands, so line breaks and indents are part of the output. The
// option names and choices are repeated in parse_options and its helpers: change them together.
const char* const usage_text =
    "Usage: morlan-gis run --disc DIR --north N --south S --east E --west W\n"
    "                      --distance 500|1000|250 --name NAME [--datum tokyo|jgd2000|jgd2011]\n"
    "                      [--values [--angles]] [--crs jgd2011|jgd2000] [--no-bmp]\n"
    "                      [--output DIR]\n"
    "       morlan-gis georef NAME [--datum tokyo|jgd2000|jgd2011] [--geotiff]\n"
    "       morlan-gis area (--disc DIR | --dem PATH...) ... (see morlan-gis area --help)\n"
    "       morlan-gis --help | --version\n"
    "\n"
    "run     makes the openness maps of a window of the 50 m mesh disc, as the morlan console\n"
    "        session does, in DIR of --output (made when missing; by default the current\n"
    "        folder). Every file is new: one that exists stops the run before it starts.\n"
    "  --disc DIR        the folder of the disc (zumei.csv, data/)\n"
    "  --north, --south  latitudes of the window in decimal degrees; points on either limit\n"
    "                    are taken\n"
    "  --east, --west    longitudes in decimal degrees; points on the west limit are taken,\n"
    "                    points on the east limit are not\n"
    "                    (plain decimal numbers: 35.667, -1.5, 3.5667e1)\n"
    "  --distance        the openness distance in metres\n"
    "  --name NAME       the base name of the files, without a folder\n"
    "  --datum           the datum of the disc's mesh codes: tokyo (EPSG:4301, the default:\n"
    "                    the 50 m disc), jgd2000 (EPSG:4612) or jgd2011 (EPSG:6668)\n"
    "  --values          also the openness values, in degrees as SAGA, RVT and WhiteboxTools\n"
    "                    give them (Yokoyama et al. 2002): above-ground 90 minus the mean of\n"
    "                    the largest elevation angles of the eight directions, below-ground\n"
    "                    90 plus the mean of the smallest; NoData -9999 where no point lies or\n"
    "                    no direction reaches the point\n"
    "  --angles          the values as the means of the elevation angles themselves, in\n"
    "                    radians from the horizontal, positive upwards\n"
    "  --crs             the GeoTIFFs re-gridded onto JGD2011 (EPSG:6668) or JGD2000\n"
    "                    (EPSG:4612) at the mesh's steps, by PROJ's transformation (named in\n"
    "                    their metadata); maps by the nearest pixel, values bilinearly. The\n"
    "                    BMPs, world files and sidecars stay on --datum. Nothing changes when\n"
    "                    it names --datum.\n"
    "  --no-bmp          no BMPs, world files or sidecars: the GeoTIFFs only\n"
    "  Files: NAME_chijou.bmp, NAME_chika.bmp, NAME.bmp (above-ground, below-ground and\n"
    "  composite grey maps, byte for byte the console's) with world files NAME_chijou.tfw,\n"
    "  NAME_chika.tfw, NAME.tfw and GDAL's sidecars NAME_chijou.bmp.aux.xml,\n"
    "  NAME_chika.bmp.aux.xml, NAME.bmp.aux.xml (the CRS, NoData 255); Cloud-Optimized\n"
    "  GeoTIFFs of the maps NAME_chijou.tif, NAME_chika.tif, NAME.tif (NoData 255); with\n"
    "  --values NAME_chijou_openness.tif and NAME_chika_openness.tif (Float32, one band each).\n"
    "georef  places the maps that morlan made in the current folder: writes the sidecars,\n"
    "        and with --geotiff the GeoTIFFs, from the BMPs and their world files.\n"
    "\n"
    "Maps on the Tokyo datum in a QGIS project on JGD2011: QGIS 3.22 has no transformation\n"
    "from Tokyo to JGD2011 but a zero shift, and draws them some 460 m off (near Tokyo about\n"
    "290 m east and 360 m south of their place). Give such projects --crs jgd2011; a project\n"
    "on the Tokyo datum or on JGD2000 places the maps as they are.\n"
    "Exit codes: 0 done, 1 the run failed, 2 a bad command line, 130 interrupted (Ctrl+C),\n"
    "143 stopped (SIGTERM).\n";

namespace {

// morlan_gis_main catches this, prints the message and returns 2. Since it never returns, code
// after a failed check can rely on what was checked, such as an optional that holds a value.
[[noreturn]] void bad(const std::string& message) { throw UsageError{message}; }

// A plain decimal number: an optional sign, digits with an optional point, an optional
// exponent of "e" or "E". The dialogue's field input reads more (hexadecimal after "&H", blanks
// between digits, the number at the start of a longer field: "0x23" as 0), which on a command
// line would hide a typing error.
bool plain_decimal(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits on both sides of the point are counted together: "5." and ".5" have one each and pass,
  // while "." and "-" have none and fail.
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent that is begun needs a digit, so "35e" and "35e+" are refused.
    if (digits() == 0) return false;
  }
  // Whatever is left over makes the text no number: "0x23" stops at the x with i = 1 of 4.
  return i == s.size();
}

// A number for a message: std::to_string gives six decimals, and the zeros at the end go, then a
// bare point. 35.500000 becomes "35.5" and 36.000000 becomes "36"; stopping at the point keeps the
// zeros of 100.
std::string shown(double v) {
  std::string s = std::to_string(v);
  while (s.size() > 1 && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

// A number of a plain decimal text, as the dialogue's field input takes its value: the same
// text gives the same bits as in the console session.
double option_number(const std::string& option, const std::string& text) {
  double v = 0;
  const FieldTarget t[] = {&v};
  // The strict test comes first, so the console's reader, which takes more forms, sees plain
  // numbers only.
  if (!plain_decimal(text) || !console::take_fields(text, t))
    bad(option + ": not a number: \"" + text + "\" (a plain decimal number is needed)");
  return v;
}

// A text as the console would take it: Shift-JIS and at most 255 bytes.
std::string option_text(const std::string& option, const std::string& text) {
  const std::optional<std::string> s = codepage::from_edge(text);
  if (!s) bad(option + ": \"" + text + "\" holds characters outside Shift-JIS");
  // The limit counts Shift-JIS bytes, not the bytes typed: 127 two-byte characters make 254 and
  // pass, 128 make 256 and fail.
  if (s->size() > 255) bad(option + ": longer than 255 bytes");
  return *s;
}

Datum option_datum(const std::string& text) {
  const std::optional<Datum> d = datum_named(text);
  if (!d) bad("--datum: \"" + text + "\" is not offered (tokyo, jgd2000 or jgd2011)");
  return *d;
}

// Empty both when --crs is absent and when it names the datum in use, so a value here always means
// that re-gridding is needed. The datum must therefore be settled before the call. The two names
// let through must stay known to datum_named, whose result is dereferenced unchecked.
std::optional<Datum> option_crs(const std::map<std::string, std::string>& given, Datum datum) {
  const auto at = given.find("--crs");
  if (at == given.end()) return std::nullopt;
  const std::string& crs = at->second;
  if (crs != "jgd2011" && crs != "jgd2000")
    bad("--crs: \"" + crs + "\" is not offered (jgd2011 or jgd2000)");
  // GeoTIFFs on that datum already: nothing to re-grid.
  if (*datum_named(crs) == datum) return std::nullopt;
  return datum_named(crs);
}

bool option_angles(const std::map<std::string, std::string>& given) {
  const bool angles = given.count("--angles") > 0;
  if (angles && !given.count("--values")) bad("--angles: it chooses what --values writes; give both");
  return angles;
}

// Sorts the arguments after the command into option values, returned by name, and positional ones.
// Help ends the scan at once, so faults after it go unnoticed while one before it has already
// thrown. The caller must look at help first, as the map may then be incomplete.
std::map<std::string, std::string> option_values(const std::vector<std::string>& args,
                                                 const std::set<std::string>& flags,
                                                 const std::set<std::string>& valued,
                                                 std::vector<std::string>& positional,
                                                 bool& help) {
  std::map<std::string, std::string> given;
  help = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string a = args[i], value;
    bool has_value = false;
    if (a == "--help" || a == "-h") {
      help = true;
      return given;
    }
    // A single dash does not make an option: apart from -h, such an argument counts as positional.
    if (a.rfind("--", 0) == 0) {
      // Only the first equals sign splits: "--name=a=b" gives the value "a=b".
      const std::size_t eq = a.find('=');
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
        a.resize(eq);
        has_value = true;
      }
      if (flags.count(a)) {
        if (has_value) bad(a + ": takes no value");
        // A flag is looked up by its presence in the map; this text is only a filler.
        value.assign(1, '1');
      } else if (valued.count(a)) {
        if (!has_value) {
          if (i + 1 >= args.size()) bad(a + ": a value is needed");
          // The next argument is taken whatever it looks like, which lets "--west -1.5" work; it
          // also means that "--name --help" gives the name "--help".
          value = args[++i];
        }
      } else {
        bad("unknown option " + a + " (see --help)");
      }
      // emplace leaves an existing entry alone and reports false, so a repeated option is refused
      // even with the same value.
      if (!given.emplace(a, value).second) bad(a + ": given twice");
    } else {
      positional.push_back(a);
    }
  }
  return given;
}

void set_disc(RunParameters& p, const std::string& text) {
  if (text.empty()) bad("--disc: a folder is needed");
  std::error_code ec;
  // Made absolute now because run_command changes into the output folder before the phases read
  // the disc; a relative path would then point elsewhere.
  const std::filesystem::path disc = std::filesystem::absolute(text, ec);
  if (ec) bad("--disc: \"" + text + "\" cannot be made an absolute path");
  // The 255-byte limit thus applies to the absolute path, which can be longer than the text typed.
  p.cd_drive = option_text("--disc", disc.string());
  p.data_dir = p.cd_drive + "\\data\\";
}

void check_window(const RunParameters& p) {
  // Negating the comparison refuses equal limits as well as swapped ones: north 35.5 with south
  // 35.5 is an error. Order is tested before range, for each axis in turn.
  if (!(p.ymin < p.ymax))
    bad("--south: " + shown(p.ymin) + " is not south of --north " + shown(p.ymax));
  if (!latitudes_fit(p.ymax, p.ymin))
    bad("--north: " + shown(p.ymax) + " and --south " + shown(p.ymin) +
        " are not latitudes (longitudes given?)");
  if (!(p.xmin < p.xmax))
    bad("--west: " + shown(p.xmin) + " is not west of --east " + shown(p.xmax));
  if (!longitudes_fit(p.xmax, p.xmin))
    bad("--east: " + shown(p.xmax) + " and --west " + shown(p.xmin) +
        " are not longitudes (latitudes given?)");
}

// The name as the dialogue's field input takes it: a comma or a colon ends a field.
std::string plain_name(const std::string& text) {
  const std::string name = option_text("--name", text);
  std::string taken;
  const FieldTarget t[] = {&taken};
  if (name.find_first_of(",:") != std::string::npos || !console::take_fields(name, t))
    bad("--name: a comma or colon cannot stand in a name");
  // The reader must give the name back unchanged; otherwise the files would bear another name than
  // the one asked for.
  if (name.empty() || taken != name) bad("--name: a plain file name is needed");
  if (has_separator(name)) bad("--name: a plain file name without a folder is needed");
  return name;
}

Options parse_options(const std::vector<std::string>& args) {
  Options o;
  if (args.empty()) bad("a command is needed: run or georef (see --help)");
  const std::string& first = args[0];
  // No command is set here: the result relies on the one that a fresh Options carries.
  if (first == "--help" || first == "-h" || first == "help") return o;
  if (first == "--version") {
    o.command = Command::version;
    return o;
  }
  if (first == "run") {
    o.command = Command::run;
  } else if (first == "georef") {
    o.command = Command::georef;
  } else {
    bad("unknown command \"" + first + "\" (run or georef; see --help)");
  }

  // Each command knows only its own options, so "georef --values" ends as an unknown option
  // instead of being ignored.
  const std::set<std::string> flags = o.command == Command::run
                                          ? std::set<std::string>{"--values", "--angles", "--no-bmp"}
                                          : std::set<std::string>{"--geotiff"};
  const std::set<std::string> valued =
      o.command == Command::run
          ? std::set<std::string>{"--disc", "--north", "--south", "--east", "--west",
                                  "--distance", "--name", "--datum", "--crs", "--output"}
          : std::set<std::string>{"--datum"};
  std::vector<std::string> positional;
  bool help = false;
  std::map<std::string, std::string> given = option_values(args, flags, valued, positional, help);
  // Help comes before the checks for required options, so "run --help" works alone.
  if (help) {
    o.command = Command::help;
    return o;
  }

  // Read before the commands part, since both take it and option_crs compares with it further
  // down. Without the option, the default in Options stands.
  if (given.count("--datum")) o.datum = option_datum(given["--datum"]);

  if (o.command == Command::georef) {
    if (positional.empty()) bad("georef: the base NAME of the results is needed");
    if (positional.size() > 1) bad("georef: one NAME only, not \"" + positional[1] + "\"");
    o.name = positional[0];
    o.geotiff = given.count("--geotiff") > 0;
    // The converted name serves the checks only; o.name stays as typed.
    const std::string sjis_name = option_text("NAME", o.name);
    if (o.name.empty() || has_separator(sjis_name))
      bad("NAME: a plain file name of the current folder is needed");
    return o;
  }

  if (!positional.empty()) bad("run: unexpected \"" + positional[0] + "\"");
  // Only presence is tested, in this order, so the first one missing is named. An empty value such
  // as "--north=" passes here and fails in option_number.
  for (const char* required :
       {"--disc", "--north", "--south", "--east", "--west", "--distance", "--name"}) {
    if (!given.count(required)) bad(std::string(required) + " is needed (see --help)");
  }
  RunParameters& p = o.run;

  o.disc = given["--disc"];
  set_disc(p, o.disc);

  p.ymax = option_number("--north", given["--north"]);
  p.ymin = option_number("--south", given["--south"]);
  p.xmax = option_number("--east", given["--east"]);
  p.xmin = option_number("--west", given["--west"]);
  check_window(p);

  const std::string& distance = given["--distance"];
  // Matched as text, not as a number: "500.0" is refused. Zero marks no match, so it must not
  // become a real choice.
  const std::int16_t choice = distance == "500" ? 1 : distance == "1000" ? 2 : distance == "250" ? 3 : 0;
  if (choice == 0) bad("--distance: \"" + distance + "\" is not offered (500, 1000 or 250)");
  p.distance_choice = choice;
  p.openness_distance = distance_of_choice(choice);

  const std::string name = plain_name(given["--name"]);
  // The name is kept twice: in Shift-JIS for the run's phases, and as typed in o.name, from which
  // the GIS side builds its file names.
  p.out_name = name;
  p.map_tag = world_file_tag;
  o.name = given["--name"];

  o.crs = option_crs(given, o.datum);
  o.values = given.count("--values") > 0;
  o.angles = option_angles(given);
  o.no_bmp = given.count("--no-bmp") > 0;
  if (given.count("--output")) {
    o.output = given["--output"];
    // An empty output means the current folder to run_command, so "--output=" is refused here
    // rather than read as that default.
    if (o.output.empty()) bad("--output: a folder is needed");
  }
  return o;
}

}  // namespace morlan::gis
