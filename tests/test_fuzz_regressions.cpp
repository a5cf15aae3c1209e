// Inputs the fuzz targets found, replayed through the checks the targets run (the files are
// in fuzz/crashes/). Built with the sanitizers, a replay also catches the memory faults.
#include <gtest/gtest.h>

#include <string>

#include "../fuzz/fuzz_harness.hpp"

namespace morlan::fuzz {
namespace {

struct Replay {
  const char* what;
  std::string input;
};

// The three header bytes of check_fields, then the file.
std::string fields_input(char h0, char h1, char h2, const std::string& file) {
  return std::string{h0, h1, h2} + file;
}

// h1 = 0x04: records of two doubles, one record per call; h2 = 0: the file as given, one
// worker (0x08: three workers).
TEST(FuzzRegressions, BatchedRecordsLeaveTheFailingFieldLikeTheLoop) {
  const Replay cases[] = {
      // fuzz/crashes/fuzz_fields-error-position: the second field meets the end of the file.
      {"end of the file in the second field", fields_input(0, 0x04, 0, "1\r\n")},
      // The second field is empty: error 58 at the second comma, which the loop leaves unread.
      {"empty second field", fields_input(0x02, 0x04, 0x08, "1,,2\r\n")},
  };
  for (const Replay& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_fields(c.input), "");
  }
}

std::string sheet(const std::string& row6) {
  std::string s = "533946 header\r\n";
  for (int r = 1; r <= 200; ++r) {
    // Columns 1 to 3: 12.3, no data, -99.9; the rest of the 200 are missing and read as 0.
    const std::string number = std::to_string(r);
    s += r == 6 ? row6 : std::string(9 - number.size(), '0') + number + "  123-9999 -999";
    s += "\r\n";
  }
  return s + "\x1a";
}

TEST(FuzzRegressions, SheetReplays) {
  struct Case {
    const char* what;
    std::string input;
    int error;
    std::size_t lines;
    std::size_t overflows;
  };
  const Case cases[] = {
      {"every row with one column without data", sheet("000000006  123-9999 -999"), 0, 200 * 199,
       0},
      // 9D99 / 10 does not fit "#####.#": that line carries the overflow form.
      {"a value beyond the elevation image", sheet("000000006 9D99  1.5 "), 0, 200 * 199 + 1, 1},
      {"a single beyond its range", sheet("000000006 1E99"), 6, 5 * 199, 0},
      {"too few records", std::string("533946 header\r\n\x1a"), 54, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SheetOutcome r = check_sheet(c.input);
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.lines, c.lines);
    EXPECT_EQ(r.overflows, c.overflows);
  }
}

// The same elevation sheet read whole and in pieces of 1 .. 61 bytes (the first byte's choice).
TEST(FuzzRegressions, ElevationSheetsReadTheSameInPieces) {
  const std::string head =
      "<Dataset xmlns=\"http://fgd.gsi.go.jp/spec/2008/FGD_GMLSchema\" "
      "xmlns:gml=\"http://www.opengis.net/gml/3.2\"><DEM><type>5mメッシュ（標高）</type>"
      "<mesh>53394600</mesh><coverage><gml:boundedBy><gml:Envelope srsName=\"fguuid:jgd2011.bl\">"
      "<gml:lowerCorner>35.666666667 139.75</gml:lowerCorner><gml:upperCorner>35.675 "
      "139.7625</gml:upperCorner></gml:Envelope></gml:boundedBy><gml:gridDomain><gml:Grid><gml:limits>"
      "<gml:GridEnvelope><gml:low>0 0</gml:low><gml:high>224 149</gml:high></gml:GridEnvelope>"
      "</gml:limits></gml:Grid></gml:gridDomain><gml:rangeSet><gml:DataBlock><gml:tupleList>\n"
      "地表面,145.30\n海水面,-9999.\n内水面,12.5\n</gml:tupleList></gml:DataBlock></gml:rangeSet>"
      "<gml:coverageFunction><gml:GridFunction><gml:sequenceRule order=\"+x-y\">Linear"
      "</gml:sequenceRule><gml:startPoint>222 149</gml:startPoint></gml:GridFunction>"
      "</gml:coverageFunction></coverage></DEM></Dataset>\n";
  const Replay cases[] = {
      // An encoding libxml2 does not know: it read the whole document as UTF-8 and the pieces
      // as damage, until the declaration was checked first.
      {"an unknown encoding", "<?xml version=\"1.0\" encoding=\"U-TF8\"?>\n" + head},
      // Another root than Dataset with damage later: the pieces stopped at the root.
      {"another root, then a bad byte", "<?xml version=\"1.0\"?>\n<DataPset>\xa3\x98</DataPset>"},
      {"a sheet", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + head},
      {"a sheet cut short in its first element",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + head.substr(0, 40)},
  };
  for (const Replay& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_dem(c.input), "");
  }
}

}  // namespace
}  // namespace morlan::fuzz
