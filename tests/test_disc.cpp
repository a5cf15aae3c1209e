// The sample-disc generator: layout and bytes of the catalogue and the sheet files, the
// values against value_at, the mesh code arithmetic and the damaged discs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "disc.hpp"
#include "runtime/codepage.hpp"

namespace fs = std::filesystem;
using morlan::disc::DiscSpec;
using morlan::disc::Terrain;

namespace {

// Builds small sample discs in temporary folders, reads their bytes back and compares them with
// what the generator's own functions promise. Folder names and clears the directory; records cuts
// a file into lines, row_values cuts a data line into numbers, and read_disc_values joins the
// sheets into one map keyed by global row and column, counted from the south-west point. A disc
// has to be written before it is read, and the DiscSpec given to the reader has to match it,
// because sheet codes, sizes and letter case come from there. Tests that need no files call
// neighbour, value_at, all_values or covering_window directly.
class Folder {
 public:
  Folder() {
    // The counter is shared by the Folder objects of one process and the process id tells
    // processes apart, so tests running side by side get different paths.
    static std::atomic<int> n{0};
    path_ = fs::temp_directory_path() /
            ("morlan-disc-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    // Clears what an earlier process with the same id may have left. The folder itself is not
    // created here; the writer under test has to make it.
    fs::remove_all(path_);
  }
  ~Folder() {
    // The overload with an error code does not throw, and an exception leaving a destructor would
    // end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // ASSERT_TRUE cannot be used in a function that returns a value. An unopened file is recorded as
  // a failure and read as an empty string, so callers check the record count before they index.
  EXPECT_TRUE(f.is_open()) << p;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Records of a CR LF file; fails the test on a bare CR or LF or a missing last line end.
std::vector<std::string> records(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // An empty file gives no records and no failure. For "ab\r\ncd\r\n" the records start at 0 and
  // 4, and the last step brings at to 8, the size, so no empty record follows the last line end.
  while (at < bytes.size()) {
    std::size_t end = bytes.find("\r\n", at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "last record without CR LF";
      break;
    }
    std::string rec = bytes.substr(at, end - at);
    EXPECT_EQ(rec.find_first_of("\r\n"), std::string::npos) << "stray line end in " << rec;
    out.push_back(rec);
    at = end + 2;
  }
  return out;
}

// The 200 values of a data row, checking the text of each field.
std::vector<int> row_values(const std::string& rec) {
  std::vector<int> v;
  for (int c = 0; c < 200; ++c) {
    // Nine characters come first, the six-digit code and the three-digit row. Field c starts at 9
    // + 5c, so the last one covers 1004 to 1008. A record that ends before a field's start makes
    // substr throw.
    std::string field = rec.substr(9 + 5 * c, 5);
    std::size_t digits = field.find_first_not_of(' ');
    EXPECT_NE(digits, std::string::npos) << "blank field " << c + 1;
    // The values read so far go back to the caller, so the missing points also show up in the
    // map's size.
    if (digits == std::string::npos) return v;
    std::string num = field.substr(digits);
    std::size_t pos = 0;
    // stoi stops at the first character that is not part of the number. "12 4" would pass as 12
    // but for the comparison of pos with the length below.
    v.push_back(std::stoi(num, &pos));
    EXPECT_EQ(pos, num.size()) << "field \"" << field << "\"";
  }
  return v;
}

// Sheet i north and j east of the south-west one, as the values of its file: [gr][gc].
using Points = std::map<std::pair<int, int>, int>;
Points read_disc_values(const fs::path& dir, const DiscSpec& layout) {
  Points pts;
  for (int i = 0; i < layout.sheets_ns; ++i) {
    for (int j = 0; j < layout.sheets_ew; ++j) {
      std::string code = morlan::disc::neighbour(layout.south_west, i, j);
      std::vector<std::string> recs =
          records(read_bytes(morlan::disc::sheet_path(dir, code, layout.upper_case)));
      // Reading goes on after a wrong count; the points of absent rows are then simply not in the
      // map.
      EXPECT_EQ(recs.size(), 201u) << code;
      for (std::size_t r = 1; r < recs.size(); ++r) {
        std::vector<int> v = row_values(recs[r]);
        for (std::size_t c = 0; c < v.size(); ++c) {
          // Rows in a file run from north to south while global rows count from the south. In
          // sheet row i = 0, record 1 is global row 199 and record 200 is row 0; in the next sheet
          // north, record 200 is row 200.
          pts[{200 * i + 200 - static_cast<int>(r), 200 * j + static_cast<int>(c)}] = v[c];
        }
      }
    }
  }
  return pts;
}

// Exit status and combined output of one run of the command.
struct Shown {
  int status;
  std::string out;
};
Shown run_mkdisc(const std::string& args) {
  // The arguments go to the shell as they are, so callers quote their own paths. Standard error is
  // joined to the output, so messages about bad options can be shown in a failure.
  std::string cmd = std::string("'") + MKDISC_EXE + "' " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen");
  Shown s{0, {}};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) s.out.append(buf, n);
  // Closing waits for the program to end, so it comes after the output has been read to its end; a
  // program blocked on a full pipe would otherwise not finish.
  int st = ::pclose(p);
  // An end by a signal becomes -1, which also counts as a failure where a test expects zero or
  // non-zero.
  s.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return s;
}

}  // namespace

TEST(DiscNeighbour, StepsAcrossPrimaryMeshEdges) {
  struct Case {
    const char* code;
    int dn, de;
    const char* want;
  };
  // The last two digits run from 0 to 7 and carry into the two-digit pairs before them. Nine north
  // of 533946 gives 4 + 9 = 13, one carry and 5, so 543956. Sixteen south gives 4 - 16 = -12, two
  // borrows and 4; seventeen west gives 6 - 17 = -11, two borrows and 5; together 513745. Negative
  // steps need division that rounds down, not towards zero.
  const Case cases[] = {
      {"533946", 0, 0, "533946"},  {"533946", 1, 0, "533956"},     {"533946", 0, 1, "533947"},
      {"533977", 1, 0, "543907"},  {"533977", 0, 1, "534070"},     {"533977", 1, 1, "544000"},
      {"543900", -1, 0, "533970"}, {"543900", 0, -1, "543807"},    {"543900", -1, -1, "533877"},
      {"533946", 9, 0, "543956"},  {"533946", -16, -17, "513745"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(morlan::disc::neighbour(c.code, c.dn, c.de), c.want)
        << c.code << " " << c.dn << " north " << c.de << " east";
  }
  // Too short, too long, a letter, and an 8 in either of the last two places. A step of zero still
  // has to check the code.
  for (const char* bad : {"53394", "5339466", "53394a", "533986", "533948"}) {
    EXPECT_THROW(morlan::disc::neighbour(bad, 0, 0), std::invalid_argument) << bad;
  }
  // These codes are valid but the result is not: it would need a first pair of 100, or a second
  // pair of -1. That is a different exception from a malformed code.
  EXPECT_THROW(morlan::disc::neighbour("997770", 1, 0), std::out_of_range);
  EXPECT_THROW(morlan::disc::neighbour("000000", 0, -1), std::out_of_range);
}

TEST(DiscLayout, CatalogueAndSheetFilesOfATwoByTwoDisc) {
  Folder dir;
  DiscSpec layout;
  layout.south_west = "533977";  // the four sheets lie in four primary meshes
  layout.sheets_ns = layout.sheets_ew = 2;
  morlan::disc::write_disc(dir.path(), layout);

  const std::vector<std::string> codes = morlan::disc::sheet_codes(layout);
  // Sheets are listed from the south row up and west to east within a row. The catalogue and the
  // index k passed to sheet_name_utf8 follow this order.
  EXPECT_EQ(codes, (std::vector<std::string>{"533977", "534070", "543907", "544000"}));

  std::vector<std::string> cat = records(read_bytes(dir.path() / "zumei.csv"));
  ASSERT_EQ(cat.size(), codes.size());
  // In Shift JIS the second byte of a character can be 5C, the same byte as the ASCII backslash.
  // At least one name has to contain it, so that programs reading the disc meet the case.
  bool byte_5c = false;
  for (std::size_t k = 0; k < cat.size(); ++k) {
    ASSERT_GT(cat[k].size(), 7u);
    EXPECT_EQ(cat[k].substr(0, 7), codes[k] + ",");
    std::string name = cat[k].substr(7);
    std::string utf8 = morlan::disc::sheet_name_utf8(codes[k], static_cast<int>(k));
    EXPECT_EQ(name, morlan::codepage::sjis(utf8)) << k;
    // A conversion that returned its input unchanged would satisfy the comparison above, so the
    // bytes must also differ from the UTF-8 text.
    EXPECT_NE(name, utf8) << "not converted";
    EXPECT_EQ(name.find_first_of(",:\""), std::string::npos) << k;
    byte_5c = byte_5c || name.find('\x5c') != std::string::npos;
  }
  EXPECT_TRUE(byte_5c) << "no name with a second byte 5C";

  for (const std::string& code : codes) {
    // The path is spelled out here rather than taken from sheet_path, which would otherwise only
    // be compared with itself.
    EXPECT_TRUE(fs::exists(dir.path() / "data" / code.substr(0, 4) / (code + ".mem"))) << code;
    std::vector<std::string> recs = records(read_bytes(morlan::disc::sheet_path(dir.path(), code)));
    ASSERT_EQ(recs.size(), 201u) << code;
    EXPECT_EQ(recs[0].substr(0, 6), code);
    EXPECT_EQ(recs[0].find_first_of(",:\""), std::string::npos) << "header splits into fields";
    for (int r = 1; r <= 200; ++r) {
      char lead[16];
      std::snprintf(lead, sizeof lead, "%s%03d", code.c_str(), r);
      // Nine leading characters and 200 fields of five make 1009, without the line end.
      ASSERT_EQ(recs[r].size(), 1009u) << code << " row " << r;
      EXPECT_EQ(recs[r].substr(0, 9), lead);
    }
  }

  // The written values are the ones value_at promises (a sample of them: value_at rebuilds
  // the terrain for every call), and hills have no point without data.
  Points pts = read_disc_values(dir.path(), layout);
  ASSERT_EQ(pts.size(), 400u * 400u);
  for (const auto& [at, v] : pts) {
    // 23 does not divide 400, so the sampled columns shift from row to row. About 7000 of the
    // 160000 points are compared.
    if ((at.first * 400 + at.second) % 23 == 0) {
      ASSERT_EQ(v, morlan::disc::value_at(layout, at.first, at.second))
          << "row " << at.first << " column " << at.second;
    }
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 20000);
  }

  // Across a sheet edge the terrain goes on as inside a sheet: the steepest step over the
  // edges is no steeper than the steepest step within the sheets.
  int inner = 0, edge = 0;
  auto step = [&](bool over_edge, int a, int b) {
    // The reference picks which of the two maxima this step may raise.
    int& worst = over_edge ? edge : inner;
    worst = std::max(worst, std::abs(a - b));
  };
  for (int gr = 0; gr < 400; ++gr) {
    for (int gc = 0; gc < 400; ++gc) {
      // The step from row 199 to row 200 crosses between sheets; so does the one from column 199
      // to 200 below.
      if (gr + 1 < 400) step(gr == 199, pts[{gr + 1, gc}], pts[{gr, gc}]);
      if (gc + 1 < 400) step(gc == 199, pts[{gr, gc + 1}], pts[{gr, gc}]);
    }
  }
  // Without this, terrain that is flat everywhere would pass the next check as 0 <= 0.
  EXPECT_GT(inner, 0) << "hills are not flat";
  EXPECT_LE(edge, inner);
}

TEST(DiscValues, ValueFunctionLandsOnItsGlobalPoint) {
  Folder dir;
  DiscSpec layout;
  layout.sheets_ns = layout.sheets_ew = 2;
  // The column sits in the lower three digits and the row above it, so a swapped, flipped or
  // shifted axis changes the value. The greatest is 99399, which still fits five characters; that
  // is why the row is taken modulo 100. The origin tests a minus sign.
  layout.values = [](int gr, int gc) { return gr == 0 && gc == 0 ? -999 : 1000 * (gr % 100) + gc; };
  morlan::disc::write_disc(dir.path(), layout);
  Points pts = read_disc_values(dir.path(), layout);
  ASSERT_EQ(pts.size(), 400u * 400u);
  for (const auto& [at, v] : pts) {
    int want = at == std::pair{0, 0} ? -999 : 1000 * (at.first % 100) + at.second;
    ASSERT_EQ(v, want) << "row " << at.first << " column " << at.second;
  }
  // The south-west point is the first column of the last row of the south-west sheet.
  std::vector<std::string> recs =
      records(read_bytes(morlan::disc::sheet_path(dir.path(), layout.south_west)));
  ASSERT_EQ(recs.size(), 201u);
  EXPECT_EQ(recs[200].substr(9, 10), " -999    1");
  // Global row 199 gives 1000 * 99 + 199 = 99199. It fills its field, so neighbouring values may
  // have no blank between them and only the position separates them.
  EXPECT_EQ(recs[1].substr(9 + 5 * 199), "99199");  // row 199, column 199
}

TEST(DiscValues, TerrainShapes) {
  struct Case {
    Terrain terrain;
    bool centre_lowest;  // else highest
  };
  for (Case c : {Case{Terrain::pit, true}, Case{Terrain::peak, false}}) {
    DiscSpec layout;
    layout.terrain = c.terrain;
    layout.sheets_ns = 1;
    layout.sheets_ew = 2;
    int lo = 1 << 30, hi = -1;
    // Every third point takes in column 399 = 3 * 133 but neither row 100 nor column 200.
    for (int gr = 0; gr < 200; gr += 3) {
      for (int gc = 0; gc < 400; gc += 3) {
        int v = morlan::disc::value_at(layout, gr, gc);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    }
    int centre = morlan::disc::value_at(layout, 100, 200);
    int corner = morlan::disc::value_at(layout, 0, 399);
    // The corner is among the samples, the centre point (one of the four nearest the true
    // centre) is not.
    EXPECT_LT(lo, hi);
    if (c.centre_lowest) {
      EXPECT_LE(centre, lo);
      EXPECT_EQ(corner, hi);
    } else {
      EXPECT_GE(centre, hi);
      EXPECT_EQ(corner, lo);
    }
    // Still a bowl or a dome one step away from the centre.
    int next = morlan::disc::value_at(layout, 100, 210);
    // The comparison is strict, so a level floor or top reaching ten columns east of the centre
    // fails.
    EXPECT_TRUE(c.centre_lowest ? next > centre : next < centre);
  }

  DiscSpec flat;
  flat.terrain = Terrain::flat;
  // Metres here, tenths of a metre in the values: 123.4 becomes 1234.
  flat.flat_elevation = 123.4;
  for (auto [gr, gc] : {std::pair{0, 0}, {199, 199}, {57, 3}}) {
    EXPECT_EQ(morlan::disc::value_at(flat, gr, gc), 1234);
  }

  DiscSpec a, b;
  b.seed = 2;
  int differ = 0;
  for (int gc = 0; gc < 200; gc += 10) {
    differ += morlan::disc::value_at(a, 50, gc) != morlan::disc::value_at(b, 50, gc);
  }
  EXPECT_GT(differ, 0) << "the seed changes nothing";
  // The default disc is one sheet of 200 by 200 points, so row 200 and column -1 lie just outside
  // it.
  EXPECT_THROW(morlan::disc::value_at(a, 200, 0), std::out_of_range);
  EXPECT_THROW(morlan::disc::value_at(a, 0, -1), std::out_of_range);
}

TEST(DiscValues, ReliefRunsOnAcrossSheetsAndFollowsTheSeed) {
  DiscSpec four;
  four.terrain = Terrain::relief;
  four.sheets_ns = four.sheets_ew = 2;  // 533946 533947 / 533956 533957
  four.seed = 7;
  const std::vector<int> v = morlan::disc::all_values(four);
  ASSERT_EQ(v.size(), 400u * 400u);
  // Values are stored row by row from the south, 400 to a row.
  auto at = [&](int gr, int gc) { return v[static_cast<std::size_t>(gr) * 400 + gc]; };

  // Mountains: every point has data, within 0..2500 m, and the land is far from flat.
  EXPECT_EQ(v, morlan::disc::all_values(four)) << "not the same twice";
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  EXPECT_GE(*lo, 0);
  EXPECT_LE(*hi, 25000);
  EXPECT_GT(*hi - *lo, 5000) << "less than 500 m of relief in 18 km";

  // The terrain belongs to the mesh points, not to the rectangle: the north-east sheet alone
  // has the values it has as a part of the four, and a point alone its value in the whole.
  DiscSpec one = four;
  // One north and one east of 533946, so its point (0, 0) is point (200, 200) of the four sheets.
  one.south_west = "533957";
  one.sheets_ns = one.sheets_ew = 1;
  const std::vector<int> alone = morlan::disc::all_values(one);
  for (int gr = 0; gr < 200; ++gr) {
    for (int gc = 0; gc < 200; ++gc) {
      ASSERT_EQ(alone[static_cast<std::size_t>(gr) * 200 + gc], at(200 + gr, 200 + gc))
          << "row " << gr << " column " << gc;
    }
  }
  // The second and third points lie in the south-east and north-west sheets, right where the four
  // sheets meet.
  for (auto [gr, gc] : {std::pair{0, 0}, {199, 200}, {200, 199}, {399, 399}, {123, 321}}) {
    EXPECT_EQ(morlan::disc::value_at(four, gr, gc), at(gr, gc)) << gr << " " << gc;
  }

  // Across the sheet edges the terrain goes on as inside the sheets.
  int inner = 0, edge = 0;
  // Both loops stop one short so that gr + 1 and gc + 1 stay inside; eastward steps in the top row
  // and northward steps in the last column are not compared.
  for (int gr = 0; gr + 1 < 400; ++gr) {
    for (int gc = 0; gc + 1 < 400; ++gc) {
      int& worst_north = gr == 199 ? edge : inner;
      worst_north = std::max(worst_north, std::abs(at(gr + 1, gc) - at(gr, gc)));
      int& worst_east = gc == 199 ? edge : inner;
      worst_east = std::max(worst_east, std::abs(at(gr, gc + 1) - at(gr, gc)));
    }
  }
  EXPECT_LE(edge, inner);

  // Another seed, other mountains.
  DiscSpec other = four;
  other.seed = 8;
  const std::vector<int> w = morlan::disc::all_values(other);
  std::size_t same = 0;
  for (std::size_t k = 0; k < v.size(); ++k) same += v[k] == w[k];
  // Two terrains may agree at some points by chance; fewer than 8000 of 160000 are allowed to.
  EXPECT_LT(same, v.size() / 20);
}

TEST(DiscValues, ReliefCoastDrownsValleysNearTheSea) {
  DiscSpec layout;
  layout.terrain = Terrain::relief;
  layout.sheets_ns = 2;
  layout.sheets_ew = 3;
  layout.sea_fraction = 0.25;  // sea from column 450 on
  layout.seed = 3;
  const std::vector<int> v = morlan::disc::all_values(layout);
  ASSERT_EQ(v.size(), 400u * 600u);
  // The land sinks under the sea over the 4 km (71 columns) west of the sea columns, the
  // valleys further in than the ridges: a ragged coast, and all land further west.
  int west_most = 600, east_most = 0;
  for (int gr = 0; gr < 400; ++gr) {
    const int* row = v.data() + static_cast<std::size_t>(gr) * 600;
    for (int gc = 450; gc < 600; ++gc) ASSERT_EQ(row[gc], -9999) << gr << " " << gc;
    // 450 - 71 = 379, so columns 0 to 378 have to be land in each row.
    for (int gc = 0; gc < 450 - 71; ++gc) ASSERT_GE(row[gc], 0) << gr << " " << gc;
    // Walks west from the first full sea column to the start of the unbroken sea. It stops at
    // column 379 at the latest, because the check above has ended the test if column 378 is sea.
    int coast = 450;
    while (row[coast - 1] == -9999) --coast;
    west_most = std::min(west_most, coast);
    east_most = std::max(east_most, coast);
  }
  EXPECT_GT(east_most - west_most, 10) << "a straight coast";

  // Holes go on land, never into the drowned valleys.
  layout.holes = 30;
  // Only the hole count differs between the two layouts, so a point whose value changed is a hole.
  const std::vector<int> holed = morlan::disc::all_values(layout);
  int holes = 0;
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (holed[k] == v[k]) continue;
    ++holes;
    EXPECT_EQ(holed[k], -9999);
    EXPECT_NE(v[k], -9999) << "a hole in the sea at row " << k / 600 << " column " << k % 600;
  }
  EXPECT_EQ(holes, 30);
}

TEST(DiscValues, SeaOnTheEastAndSingleHoles) {
  Folder dir;
  DiscSpec layout;
  layout.sheets_ew = 2;
  layout.sea_fraction = 0.25;
  layout.holes = 40;
  layout.seed = 7;
  morlan::disc::write_disc(dir.path(), layout);
  Points pts = read_disc_values(dir.path(), layout);
  ASSERT_EQ(pts.size(), 200u * 400u);
  std::vector<std::pair<int, int>> holes;
  for (const auto& [at, v] : pts) {
    // Sea starts at column 300 of 400, so -9999 west of it is a hole. Each hole is compared with
    // value_at, and so is every 23rd point.
    if ((v == -9999 && at.second < 300) || (at.first * 400 + at.second) % 23 == 0) {
      ASSERT_EQ(v, morlan::disc::value_at(layout, at.first, at.second))
          << "row " << at.first << " column " << at.second;
    }
    if (at.second >= 300) {
      ASSERT_EQ(v, -9999) << "land at column " << at.second;
    } else if (v == -9999) {
      holes.push_back(at);
    } else {
      ASSERT_GE(v, 0);
    }
  }
  EXPECT_EQ(holes.size(), 40u);
  for (std::size_t x = 0; x < holes.size(); ++x) {
    for (std::size_t y = x + 1; y < holes.size(); ++y) {
      // Holes may not touch even at a corner: (10, 20) and (11, 21) would fail, (10, 20) and (12,
      // 20) pass. Only then is each hole a single point with data around it or an edge beside it.
      EXPECT_FALSE(std::abs(holes[x].first - holes[y].first) <= 1 &&
                   std::abs(holes[x].second - holes[y].second) <= 1)
          << "holes touch at row " << holes[x].first << " column " << holes[x].second;
    }
  }
}

TEST(DiscDamage, EachDamageAsPromised) {
  Folder dir;
  DiscSpec layout;
  layout.sheets_ns = layout.sheets_ew = 2;  // 533946 533947 / 533956 533957
  layout.short_sheet = "533947";
  layout.short_records = 100;
  layout.missing_sheet = "533956";
  layout.twice_sheet = "533946";
  layout.heading_record = true;
  layout.upper_case = true;
  morlan::disc::write_disc(dir.path(), layout);

  // Expecting the lower-case names to be absent needs a file system that tells letter cases apart.
  EXPECT_FALSE(fs::exists(dir.path() / "zumei.csv"));
  EXPECT_FALSE(fs::exists(dir.path() / "data"));
  std::vector<std::string> cat = records(read_bytes(dir.path() / "ZUMEI.CSV"));
  // A heading, four sheets and the repeated one. The missing sheet keeps its catalogue line; only
  // its file is absent.
  ASSERT_EQ(cat.size(), 6u);
  EXPECT_EQ(cat[0], morlan::codepage::sjis("コード,名称"));
  const char* order[] = {"533946", "533947", "533956", "533957", "533946"};
  for (std::size_t k = 0; k < 5; ++k)
    EXPECT_EQ(cat[k + 1].substr(0, 7), order[k] + std::string(","));
  EXPECT_EQ(cat[5], cat[1]) << "the second naming differs from the first";

  EXPECT_FALSE(fs::exists(dir.path() / "DATA/5339/533956.MEM"));
  std::vector<std::string> shortened = records(read_bytes(dir.path() / "DATA/5339/533947.MEM"));
  ASSERT_EQ(shortened.size(), 100u);
  EXPECT_EQ(shortened[99].size(), 1009u);
  // The header counts as a record, so 100 records end with data row 99.
  EXPECT_EQ(shortened[99].substr(0, 9), "533947099");
  for (const char* whole : {"533946", "533957"}) {
    EXPECT_EQ(records(read_bytes(dir.path() / "DATA/5339" / (whole + std::string(".MEM")))).size(),
              201u)
        << whole;
  }

  // A stale file of the missing sheet goes; a short sheet may hold nothing at all.
  layout.upper_case = false;
  layout.short_records = 0;
  fs::create_directories(dir.path() / "data/5339");
  std::ofstream(dir.path() / "data/5339/533956.mem") << "stale";
  morlan::disc::write_disc(dir.path(), layout);
  EXPECT_FALSE(fs::exists(dir.path() / "data/5339/533956.mem"));
  EXPECT_EQ(fs::file_size(dir.path() / "data/5339/533947.mem"), 0u);
}

TEST(DiscDamage, RefusesWhatItCannotWrite) {
  std::vector<std::pair<const char*, DiscSpec>> cases;
  // Each change is applied to a fresh default DiscSpec, so a case differs from a valid disc in one
  // respect.
  auto add = [&](const char* what, auto change) {
    DiscSpec s;
    change(s);
    cases.emplace_back(what, s);
  };
  add("code", [](DiscSpec& s) { s.south_west = "53394"; });
  add("column digit 8", [](DiscSpec& s) { s.south_west = "533948"; });
  add("no sheets", [](DiscSpec& s) { s.sheets_ew = 0; });
  // neighbour reports this with out_of_range, but write_disc has to answer with invalid_argument,
  // which does not match that type.
  add("past the codes", [](DiscSpec& s) { s.south_west = "997770", s.sheets_ns = 2; });
  add("sea", [](DiscSpec& s) { s.sea_fraction = 1.5; });
  // A sheet has 40000 points, so this asks for 2501 holes, one more than one in 16.
  add("holes", [](DiscSpec& s) { s.holes = 40000 / 16 + 1; });
  add("short outside", [](DiscSpec& s) { s.short_sheet = "533947"; });
  // A whole file has 201 records, so 201 would not be short.
  add("short records", [](DiscSpec& s) { s.short_sheet = "533946", s.short_records = 201; });
  // Six characters do not fit a field of five; the same goes for -10000 below.
  add("value", [](DiscSpec& s) { s.values = [](int, int) { return 100000; }; });
  add("value low", [](DiscSpec& s) { s.values = [](int, int) { return -10000; }; });
  for (const auto& [what, layout] : cases) {
    Folder dir;
    EXPECT_THROW(morlan::disc::write_disc(dir.path(), layout), std::invalid_argument) << what;
  }
}

TEST(DiscWindow, TakesInTheRectangleAndNothingAround) {
  DiscSpec one;
  morlan::disc::Window w = morlan::disc::covering_window(one);
  // The top row lies at about 35.7500000124, because the row height 0.0833333358 is slightly more
  // than a twelfth of a degree. A limit of 35.75 would lose that row.
  EXPECT_EQ(w.ymax, "35.7500001");
  EXPECT_EQ(w.xmax, "139.875");
  EXPECT_EQ(w.xmin, "139.75");
  EXPECT_EQ(w.lines(), w.ymax + "\n" + w.ymin + "\n" + w.xmax + "\n" + w.xmin + "\n");

  // Rows and columns of the rectangle and of the ring of sheets around it, placed as the
  // extraction places them and tested with its limits (rows both ends in, columns east out).
  DiscSpec layout;
  layout.south_west = "533977";
  layout.sheets_ns = 2;
  layout.sheets_ew = 3;
  w = morlan::disc::covering_window(layout);
  const double ymax = std::stod(w.ymax), ymin = std::stod(w.ymin);
  const double xmax = std::stod(w.xmax), xmin = std::stod(w.xmin);
  const double lat_step = 0.00041666667675599456, lon_step = 0.0006250000442378223;
  // From -1 to the count inclusive covers the ring as well: 4 by 5 sheets, of which 2 by 3 are
  // inside.
  for (int i = -1; i <= layout.sheets_ns; ++i) {
    for (int j = -1; j <= layout.sheets_ew; ++j) {
      std::string code = morlan::disc::neighbour(layout.south_west, i, j);
      int lat_code = std::stoi(code.substr(0, 2)), lon_code = std::stoi(code.substr(2, 2));
      int row_digit = code[4] - '0', col_digit = code[5] - '0';
      // The sums are made in long double and rounded when stored as double. Near the limits the
      // last bits decide whether a point is in, so the order and types matter.
      double lat0 = static_cast<long double>(lat_code) * 2 / 3;
      double north = (row_digit + 1) * static_cast<long double>(0.0833333358168602) + lat0;
      double west = col_digit / 8.0L + (lon_code + 100);
      bool rows_in = i >= 0 && i < layout.sheets_ns, cols_in = j >= 0 && j < layout.sheets_ew;
      for (int r = 1; r <= 200; ++r) {
        double lat = north - (r - 1) * static_cast<long double>(lat_step);
        // The tight spot is the south edge: the last row inside lies at about 35.91708335 and the
        // first row of the sheet below at about 35.91666668, so ymin has to fall between them.
        ASSERT_EQ(ymin <= lat && lat <= ymax, rows_in) << code << " row " << r;
      }
      for (int c = 1; c <= 200; ++c) {
        double lon = (c - 1) * static_cast<long double>(lon_step) + west;
        // The first column of the sheets to the east lies at 140.25, so the strict comparison
        // keeps it out even when xmax is that very value.
        ASSERT_EQ(xmin <= lon && lon < xmax, cols_in) << code << " column " << c;
      }
    }
  }
}

TEST(DiscCommand, WritesTheDiscAndShowsTheWindow) {
  Folder dir;
  Shown s = run_mkdisc("'" + dir.path().string() +
                       "' --sw 533977 --size 1x2 --terrain flat --sea 0.5 --upper-case");
  ASSERT_EQ(s.status, 0) << s.out;
  DiscSpec layout;
  layout.south_west = "533977";
  layout.sheets_ew = 2;
  layout.terrain = Terrain::flat;
  layout.sea_fraction = 0.5;
  layout.upper_case = true;
  std::string lines = morlan::disc::covering_window(layout).lines();
  // Guards the subtraction below, which would wrap round if the output were shorter than the
  // window lines.
  ASSERT_GE(s.out.size(), lines.size());
  EXPECT_EQ(s.out.substr(s.out.size() - lines.size()), lines);
  EXPECT_NE(s.out.find("2 sheets"), std::string::npos) << s.out;

  Points pts = read_disc_values(dir.path(), layout);
  ASSERT_EQ(pts.size(), 200u * 400u);
  // Half of the 400 columns are sea, so land ends at column 199; flat land has the default height
  // of 100 m, stored as 1000.
  for (const auto& [at, v] : pts) ASSERT_EQ(v, at.second < 200 ? 1000 : -9999);

  // An option without its value, a size without its second number, an unknown terrain, a seed that
  // is no number and a code of four digits.
  for (const char* bad : {"--holes", "--size 2", "--terrain hill", "--seed x", "--sw 5339"}) {
    Folder other;
    Shown e = run_mkdisc("'" + other.path().string() + "' " + bad);
    EXPECT_NE(e.status, 0) << bad << ": " << e.out;
  }
}
