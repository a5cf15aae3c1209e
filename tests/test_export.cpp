// MAKE_BMP as other programs reach it: exported from the executable with C linkage.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/run.hpp"

namespace morlan {
namespace {

namespace fs = std::filesystem;

TEST(Export, TheExecutableListsMakeBmp) {
  const auto nm = testing::run_program({"/usr/bin/nm", "-D", "--defined-only", MORLAN_EXE},
                                       fs::current_path());
  ASSERT_EQ(nm.exit_code, 0) << nm.err;
  EXPECT_NE(nm.out.find(" T MAKE_BMP\n"), std::string::npos) << nm.out;
}

testing::RunResult call_make_bmp(const fs::path& dir, const std::string& args) {
  return testing::run_program({MORLAN_EXE}, dir, "",
                              {"LD_PRELOAD=" MAKE_BMP_SHIM, "MAKE_BMP_CALL=" + args,
                               "ASAN_OPTIONS=verify_asan_link_order=0"});
}

TEST(Export, CalledThroughDlsymOnPreparedFiles) {
  testing::TempDir dir;
  // Two rows of three columns; the point at row 2, column 2 has no record, so it stays white.
  testing::write_file(dir / "point.tmp",
                      " 1 , 1 \r\n 1 , 2 \r\n 1 , 3 \r\n 2 , 1 \r\n 2 , 3 \r\n\x1a");
  testing::write_file(dir / "m.txt", " 0 \r\n 5 \r\n 500 \r\n 999 \r\n 1000 \r\n\x1a");
  const auto r = call_make_bmp(dir.path(), "m tessmark 2 3 139.5 139.6 35.1 35.25");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const std::string bmp = testing::read_file(dir / "m.bmp");
  ASSERT_EQ(bmp.size(), 1086u);
  // Levels 1, 2, 127, 254, 254 stored as 255 minus the level; rows bottom-up, one pad byte.
  EXPECT_EQ(bmp.substr(1078), std::string("\xfe\xfd\x80\0\x01\xff\x01\0", 8));
  EXPECT_EQ(testing::read_file(dir / "m.tfw"),
            "0.0006250000\r\n-0.0000000000\r\n0.0000000000\r\n-0.0004166667\r\n"
            "139.50000000\r\n35.25000000\r\n\x1a");
  EXPECT_FALSE(fs::exists(dir / "m.txt"));
  EXPECT_FALSE(fs::exists(dir / "m.mid"));
  EXPECT_TRUE(fs::exists(dir / "point.tmp"));

  // A second call finds its image already there: the error number comes back.
  testing::write_file(dir / "m.txt", " 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n\x1a");
  EXPECT_EQ(call_make_bmp(dir.path(), "m tessmark 2 3 139.5 139.6 35.1 35.25").exit_code, 64);
}

}  // namespace
}  // namespace morlan
