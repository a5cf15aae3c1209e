// Faults of the machine during a run: a full or read-only folder, a work file taken away,
// the break key in every phase, a hang-up. Each ends with its report (or the normal end), and
// what was written stays on disk, closed with its closing byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "disc.hpp"
#include "support/run.hpp"

namespace morlan {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::sjis;

const std::vector<std::string> utf8_env = {"LC_ALL=C.UTF-8"};

std::string answers_for(const fs::path& disc_dir, const disc::DiscSpec& layout, int distance,
                        const std::string& name) {
  return disc_dir.string() + "\n" + disc::covering_window(layout).lines() +
         std::to_string(distance) + "\n" + name + "\n\n";
}

// The same answers typed on a terminal (Enter is CR), without the closing prompt's answer,
// which the test gives later.
std::string typed_answers(const fs::path& disc_dir, const disc::DiscSpec& layout, int distance,
                          const std::string& name) {
  std::string answers = answers_for(disc_dir, layout, distance, name);
  answers.pop_back();
  for (char& c : answers)
    if (c == '\n') c = '\r';
  return answers;
}

// Text files left in a folder: every one but `except` ends with the closing byte.
void expect_closed(const fs::path& dir, const std::string& except = {}) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    const auto ext = e.path().extension();
    if (name == except || !(ext == ".txt" || ext == ".tmp" || ext == ".mid" || ext == ".tfw"))
      continue;
    const std::string bytes = read_file(e.path());
    ASSERT_FALSE(bytes.empty()) << name;
    EXPECT_EQ(bytes.back(), '\x1a') << name;
  }
}

// A small memory file system for the run folder, where the machine lets us mount one.
class Mounted {
 public:
  Mounted(const fs::path& at, const std::string& options) : at_(at) {
    fs::create_directories(at);
    ok_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~Mounted() {
    if (ok_) ::umount(at_.c_str());
  }
  bool ok() const { return ok_; }
  bool read_only() {
    return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  fs::path at_;
  bool ok_ = false;
};

TEST(Faults, FolderFillsUpMidRun) {
  for (const char* size : {"size=1m", "size=2300k"}) {
    testing::TempDir dir;
    disc::DiscSpec layout;
    disc::write_disc(dir / "disc", layout);
    Mounted run(dir / "run", size);
    if (!run.ok()) GTEST_SKIP() << "this machine does not let the test mount a small file system";
    const auto r = testing::run_morlan(dir / "run", answers_for(dir / "disc", layout, 3, "f"), utf8_env);
    EXPECT_EQ(r.exit_code, 1) << size;
    const auto at = r.out.find(":エラー[67]");
    ASSERT_NE(at, std::string::npos) << size << r.out;
    // The report names the file that did not fit; every other file is complete.
    const auto named = r.out.find("ディスクがいっぱいです：", at);
    ASSERT_NE(named, std::string::npos) << r.out;
    const std::string rest = r.out.substr(named + std::string("ディスクがいっぱいです：").size());
    const std::string file = rest.substr(0, rest.find('\r'));
    EXPECT_TRUE(fs::exists(dir / "run" / file)) << file;
    std::printf("%s: the run stopped at %s\n", size, file.c_str());
    expect_closed(dir / "run", file);
  }
}

TEST(Faults, ReadOnlyFolder) {
  testing::TempDir dir;
  disc::DiscSpec layout;
  disc::write_disc(dir / "disc", layout);
  Mounted run(dir / "run", "size=1m");
  if (!run.ok() || !run.read_only())
    GTEST_SKIP() << "this machine does not let the test mount a read-only file system";
  const auto r = testing::run_morlan(dir / "run", answers_for(dir / "disc", layout, 3, "f"), utf8_env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find(":エラー[73]\r\n書き込みが禁止されています：point.txt"), std::string::npos)
      << r.out;
}

// The run is held still while another process takes point.tmp away, or puts something else
// in its place, between the openness pass that read it and the images that need it again.
TEST(Faults, WorkFileRemovedOrReplacedMidRun) {
  struct Case {
    const char* what;
    const char* replacement;  // nullptr: removed
    const char* error;
    const char* message;
  } cases[] = {
      {"removed", nullptr, ":エラー[63]", "ファイルが見つかりません：point.tmp"},
      {"replaced by text", "row,col\r\n\x1a", ":エラー[58]", "入力データの形式が正しくありません：point.tmp"},
      {"replaced by a cell off the grid", " 3000 , 1 \r\n\x1a", ":エラー[9]", "配列の添字が範囲外です"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    disc::DiscSpec layout;
    disc::write_disc(dir / "disc", layout);
    testing::PtySession pty(dir.path(), utf8_env);
    ASSERT_TRUE(pty.wait_for("ＣＤドライブ"));
    const std::string answers = typed_answers(dir / "disc", layout, 3, "w");
    pty.send(answers);
    ASSERT_TRUE(pty.wait_for("地上開度度数分布計算中")) << pty.output();
    ::kill(pty.pid(), SIGSTOP);
    fs::remove(dir / "point.tmp");
    if (c.replacement) testing::write_file(dir / "point.tmp", c.replacement);
    ::kill(pty.pid(), SIGCONT);
    ASSERT_TRUE(pty.wait_for("任意のキーを押してください")) << pty.output();
    EXPECT_NE(pty.output().find(c.error), std::string::npos) << pty.output();
    EXPECT_NE(pty.output().find(c.message), std::string::npos) << pty.output();
    pty.send("k");
    EXPECT_EQ(pty.wait_exit(), 1);
    expect_closed(dir.path());
  }
}

TEST(Faults, BreakKeyInEveryPhase) {
  disc::DiscSpec layout;
  layout.south_west = "533935";
  layout.sheets_ns = layout.sheets_ew = 3;
  testing::TempDir disc_dir;
  disc::write_disc(disc_dir.path(), layout);
  const std::string answers = typed_answers(disc_dir.path(), layout, 2, "b");
  for (const char* phase : {"S", "データ範囲チェック", "データ→配列", "開度計算処理中",
                            "地上開度度数分布計算中", "## 開度合成中", "b_chijou.BMP を作成中",
                            "b_chika.BMP を作成中"}) {
    SCOPED_TRACE(phase);
    testing::TempDir dir;
    testing::PtySession pty(dir.path(), utf8_env);
    ASSERT_TRUE(pty.wait_for("ＣＤドライブ"));
    pty.send(answers);
    ASSERT_TRUE(pty.wait_for(std::string(phase == std::string("S") ? ".mem" : phase)))
        << pty.output();
    pty.send("\x03");
    ASSERT_TRUE(pty.wait_for("中断しました Morlan[")) << pty.output();
    ASSERT_TRUE(pty.wait_for("任意のキーを押してください")) << pty.output();
    pty.send("k");
    EXPECT_EQ(pty.wait_exit(), 130);
    expect_closed(dir.path());
  }
}

TEST(Faults, HangUpEndsTheRunNormally) {
  disc::DiscSpec layout;
  layout.south_west = "533935";
  layout.sheets_ns = layout.sheets_ew = 3;
  testing::TempDir dir;
  disc::write_disc(dir / "disc", layout);
  testing::PtySession pty(dir.path(), utf8_env);
  ASSERT_TRUE(pty.wait_for("ＣＤドライブ"));
  const std::string answers = typed_answers(dir / "disc", layout, 2, "h");
  pty.send(answers);
  ASSERT_TRUE(pty.wait_for("開度計算処理中")) << pty.output();
  pty.signal(SIGHUP);
  EXPECT_EQ(pty.wait_exit(), 1);
  EXPECT_EQ(pty.output().find("中断しました"), std::string::npos);
  EXPECT_EQ(pty.output().find("エラー["), std::string::npos);
  expect_closed(dir.path());
}

// The folder's files after a run, by name (work files included).
std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename()] = read_file(e.path());
  return files;
}

// A run folder and disc that another user may use, for runs under that user's limits.
fs::path open_to_all(const testing::TempDir& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    fs::permissions(e.path(), fs::perms::all, fs::perm_options::add);
  fs::permissions(dir.path(), fs::perms::all, fs::perm_options::add);
  return dir.path();
}

// Runs under a user of its own with at most nproc processes and threads: the pool and the writers get what threads they can, down to none,
// and the files are those of a run on all processors.
TEST(Faults, FewOrNoThreadsGiveTheSameFiles) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/bin/prlimit"))
    GTEST_SKIP() << "limiting the threads of a run needs root, setpriv and prlimit";
  disc::DiscSpec layout;
  layout.south_west = "533935";
  layout.sheets_ns = layout.sheets_ew = 2;
  testing::TempDir dir;
  disc::write_disc(dir / "disc", layout);
  fs::create_directory(dir / "all");
  const std::string answers = answers_for(dir / "disc", layout, 2, "t");
  const auto all = testing::run_morlan(dir / "all", answers, utf8_env);
  ASSERT_EQ(all.exit_code, 0) << all.out;
  const auto expected = files_in(dir / "all");
  ASSERT_EQ(expected.size(), 6u);
  for (const char* nproc : {"1", "2", "5"}) {
    SCOPED_TRACE(nproc);
    const fs::path run = dir / (std::string("n") + nproc);
    fs::create_directory(run);
    open_to_all(dir);
    const auto r = testing::run_program(
        {"/usr/bin/setpriv", "--reuid", "54329", "--regid", "54329", "--clear-groups",
         "/usr/bin/prlimit", std::string("--nproc=") + nproc, MORLAN_EXE},
        run, answers, {"LC_ALL=C.UTF-8", "ASAN_OPTIONS=detect_leaks=0"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(files_in(run) == expected) << "the files differ from those of a run on all processors";
  }
}

// Too little memory even for the calling thread alone: the normal report of error 7, and the
// file written so far closed.
TEST(Faults, NoMemoryForTheRunIsErrorSeven) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit is not installed";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#endif
  disc::DiscSpec layout;
  layout.south_west = "533935";
  layout.sheets_ns = layout.sheets_ew = 3;
  testing::TempDir dir;
  disc::write_disc(dir / "disc", layout);
  fs::create_directory(dir / "run");
  const auto r = testing::run_program({"/usr/bin/prlimit", "--as=67108864", MORLAN_EXE}, dir / "run",
                                      answers_for(dir / "disc", layout, 2, "m"), utf8_env);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(":エラー[7]\r\nメモリが足りません"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  expect_closed(dir / "run");
}

// A deleted work file gives its room back at once: with room for two files besides the
// folder, the openness file is made after point.txt is gone, and the run stops only where
// three files are needed at once (point.tmp, the openness file, the first bin file).
TEST(Faults, DeletedFileFreesItsRoomAtOnce) {
  testing::TempDir dir;
  disc::DiscSpec layout;
  disc::write_disc(dir / "disc", layout);
  Mounted run(dir / "run", "size=50m,nr_inodes=3");
  if (!run.ok()) GTEST_SKIP() << "this machine does not let the test mount a small file system";
  const auto r = testing::run_morlan(dir / "run", answers_for(dir / "disc", layout, 3, "d"), utf8_env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find(":エラー[67]\r\nディスクがいっぱいです：d_chijou.txt"), std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(dir / "run" / "point.txt"));
  EXPECT_TRUE(fs::exists(dir / "run" / "point.tmp"));
  EXPECT_TRUE(fs::exists(dir / "run" / "d.mid"));
  expect_closed(dir / "run");
}

}  // namespace
}  // namespace morlan
