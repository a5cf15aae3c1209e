// Faults of the machine during a run: a full or read-only folder, a work file taken away,
// the break key in every phase, a hang-up. Each ends with its report (or the normal end), and
// what was written stays on disk, closed with its closing byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "disc.hpp"
#include "support/mounted.hpp"
#include "support/run.hpp"

namespace morlan {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::sjis;

const std::vector<std::string> utf8_env = {"LC_ALL=C.UTF-8"};

// Nine sheets from 533935: a run long enough to be stopped part way through every phase.
disc::DiscSpec nine_sheets() {
  disc::DiscSpec layout;
  layout.south_west = "533935";
  layout.sheets_ns = layout.sheets_ew = 3;
  return layout;
}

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

TEST(Faults, FolderFillsUpMidRun) {
  for (const char* size : {"size=1m", "size=2300k"}) {
    testing::TempDir dir;
    disc::DiscSpec layout;
    disc::write_disc(dir / "disc", layout);
    testing::Mounted run(dir / "run", size);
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
  testing::Mounted run(dir / "run", "size=1m");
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
  MORLAN_SKIP_WITHOUT_PTY();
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
  MORLAN_SKIP_WITHOUT_PTY();
  const disc::DiscSpec layout = nine_sheets();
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
  MORLAN_SKIP_WITHOUT_PTY();
  const disc::DiscSpec layout = nine_sheets();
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

// A file size limit (ulimit -f) is a disk that is full for this run: the write that passes it
// fails, the run ends through the report naming the file, and everything up to the limit is
// on disk. The limit is set before the run (point.txt, the first and largest file, meets it)
// and while the openness pass runs (a later file meets it; the files before are closed).
TEST(Faults, FileSizeLimitIsAFullDisk) {
  MORLAN_SKIP_WITHOUT_PTY();
  testing::TempDir disc_dir;
  disc::DiscSpec one;
  disc::write_disc(disc_dir / "one", one);
  {
    testing::TempDir dir;
    // The run inherits the limit; this process writes nothing near it meanwhile.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const rlimit limit{200 * 1024, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const auto r = testing::run_morlan(dir.path(), answers_for(disc_dir / "one", one, 3, "s"), utf8_env);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.out.find("Morlan [250行]:エラー[67]\r\nディスクがいっぱいです：point.txt\r\n"
                         "任意のキーを押してください"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(fs::file_size(dir / "point.txt"), 200u * 1024);
  }
  {
    const disc::DiscSpec layout = nine_sheets();
    disc::write_disc(disc_dir / "nine", layout);
    testing::TempDir dir;
    testing::PtySession pty(dir.path(), utf8_env);
    ASSERT_TRUE(pty.wait_for("ＣＤドライブ"));
    pty.send(typed_answers(disc_dir / "nine", layout, 2, "m"));
    ASSERT_TRUE(pty.wait_for("開度計算処理中")) << pty.output();
    const rlimit limit{4096, 4096};
    ASSERT_EQ(::prlimit(pty.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
    ASSERT_TRUE(pty.wait_for("任意のキーを押してください")) << pty.output();
    const std::string out = pty.output();
    const auto named = out.find("ディスクがいっぱいです：");
    ASSERT_NE(named, std::string::npos) << out;
    const std::string rest = out.substr(named + std::string("ディスクがいっぱいです：").size());
    const std::string file = rest.substr(0, rest.find('\r'));
    EXPECT_NE(file, "point.tmp");
    EXPECT_TRUE(fs::exists(dir / file)) << file;
    std::printf("the limit stopped the run at %s\n", file.c_str());
    pty.send("k");
    EXPECT_EQ(pty.wait_exit(), 1);
    EXPECT_TRUE(fs::exists(dir / "point.tmp"));
    expect_closed(dir.path(), file);
  }
}

// Something other than a file where the catalogue or a sheet should be: a pipe would hold
// the open for ever and a socket cannot be opened; both are refused, naming the file. A
// device is read like a file (an empty one here, which leaves no points for the range).
TEST(Faults, InputThatIsNotAFile) {
  struct Case {
    const char* what;
    bool sheet;  // else the catalogue
    const char* kind;
    const char* report;
  } cases[] = {
      {"sheet is a pipe", true, "fifo", "Morlan [230行]:エラー[55]\r\nファイル名が正しくありません："},
      {"catalogue is a pipe", false, "fifo", "Morlan [210行]:エラー[55]\r\nファイル名が正しくありません："},
      {"catalogue is a socket", false, "socket",
       "Morlan [210行]:エラー[55]\r\nファイル名が正しくありません："},
      {"catalogue is a device", false, "device", "Morlan [320行]:エラー[6]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    disc::DiscSpec layout;
    disc::write_disc(dir / "disc", layout);
    const fs::path target = c.sheet ? disc::sheet_path(dir / "disc", layout.south_west)
                                    : disc::catalogue_path(dir / "disc");
    fs::remove(target);
    if (c.kind == std::string("fifo")) {
      ASSERT_EQ(::mkfifo(target.c_str(), 0644), 0);
    } else if (c.kind == std::string("socket")) {
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      ASSERT_GE(s, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      ASSERT_LT(target.string().size(), sizeof addr.sun_path);
      std::strcpy(addr.sun_path, target.c_str());
      ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
      ::close(s);
    } else {
      fs::create_symlink("/dev/null", target);
    }
    fs::create_directory(dir / "run");
    const auto r = testing::run_morlan(dir / "run", answers_for(dir / "disc", layout, 3, "p"), utf8_env);
    EXPECT_EQ(r.exit_code, 1);
    const auto at = r.out.find(c.report);
    ASSERT_NE(at, std::string::npos) << r.out;
    if (c.kind != std::string("device")) {
      // The report names the file as the disc's path gives it.
      const std::size_t from = at + std::strlen(c.report);
      const std::string named = r.out.substr(from, r.out.find('\r', from) - from);
      EXPECT_TRUE(named.ends_with(c.sheet ? "\\data\\5339\\533946.mem" : "\\zumei.csv")) << named;
    }
    // point.txt was created before the disc was read, and is closed.
    EXPECT_EQ(read_file(dir / "run" / "point.txt"), "\x1a");
  }
}

// The break key at the closing prompt, then the line end: the break report, a key, exit 130.
// Every result is written and closed by then.
TEST(Faults, BreakKeyAtTheClosingPrompt) {
  MORLAN_SKIP_WITHOUT_PTY();
  testing::TempDir dir;
  disc::DiscSpec layout;
  disc::write_disc(dir / "disc", layout);
  fs::create_directory(dir / "run");
  testing::PtySession pty(dir / "run", utf8_env);
  ASSERT_TRUE(pty.wait_for("ＣＤドライブ"));
  pty.send(typed_answers(dir / "disc", layout, 3, "c"));
  ASSERT_TRUE(pty.wait_for("処理終了? ")) << pty.output();
  pty.send("\x03");
  pty.send("\r");
  ASSERT_TRUE(pty.wait_for("中断しました Morlan[820行] ")) << pty.output();
  ASSERT_TRUE(pty.wait_for("任意のキーを押してください")) << pty.output();
  pty.send("k");
  EXPECT_EQ(pty.wait_exit(), 130);
  for (const char* f : {"c_chijou.bmp", "c_chijou.tfw", "c_chika.bmp", "c_chika.tfw", "c.bmp", "c.tfw"})
    EXPECT_TRUE(fs::exists(dir / "run" / f)) << f;
  EXPECT_FALSE(fs::exists(dir / "run" / "point.tmp"));
  expect_closed(dir / "run");
}

// The wait status of the session's program, which tells an exit with 143 from death by
// SIGTERM (the session gives 143 for both); the terminal is kept drained meanwhile.
int wait_status(testing::PtySession& pty) {
  // Twenty seconds in all: once the terminal is closed, reading it returns at once, and an
  // exit under the sanitizers can take a while after that.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    const int r = ::waitpid(pty.pid(), &status, WNOHANG);
    if (r == pty.pid()) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (!pty.wait_for("\x01", std::chrono::milliseconds(5)))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

// SIGTERM (kill, timeout) ends the run as a closed console does: no report, every file
// written so far closed with its closing byte, exit 143. While the openness file is being
// written, between phases, and while a prompt waits.
TEST(Faults, TerminateEndsTheRunLikeAHangUp) {
  MORLAN_SKIP_WITHOUT_PTY();
  const disc::DiscSpec layout = nine_sheets();
  testing::TempDir disc_dir;
  disc::write_disc(disc_dir.path(), layout);
  const std::string answers = typed_answers(disc_dir.path(), layout, 2, "t");
  struct Case {
    const char* phase;
    const char* when;  // in the output after the phase's line
    std::vector<const char*> present;
  } cases[] = {
      {"開度計算処理中", " *", {"point.tmp", "t.mid"}},
      {"地上開度度数分布計算中", "", {"point.tmp", "t.mid"}},
      {"処理終了? ", "", {"t_chijou.bmp", "t_chijou.tfw", "t_chika.bmp", "t_chika.tfw", "t.bmp", "t.tfw"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    testing::TempDir dir;
    testing::PtySession pty(dir.path(), utf8_env);
    ASSERT_TRUE(pty.wait_for("ＣＤドライブ"));
    pty.send(answers);
    ASSERT_TRUE(pty.wait_for(c.phase)) << pty.output();
    ASSERT_TRUE(pty.wait_for(c.when)) << pty.output();
    pty.signal(SIGTERM);
    const int status = wait_status(pty);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 143);
    EXPECT_EQ(pty.output().find("中断しました"), std::string::npos);
    EXPECT_EQ(pty.output().find("エラー["), std::string::npos);
    for (const char* f : c.present) EXPECT_TRUE(fs::exists(dir / f)) << f;
    expect_closed(dir.path());
  }
}

// SIGTERM while an error report or a break report waits for its key: the run ends as told
// to (exit 143), not as if the key had been pressed.
TEST(Faults, TerminateWhileAReportWaitsExits143) {
  MORLAN_SKIP_WITHOUT_PTY();
  const disc::DiscSpec layout = nine_sheets();
  testing::TempDir disc_dir;
  disc::write_disc(disc_dir.path(), layout);
  const std::string answers = typed_answers(disc_dir.path(), layout, 2, "r");
  for (const bool error : {true, false}) {
    SCOPED_TRACE(error ? "error report" : "break report");
    testing::TempDir dir;
    if (error) testing::write_file(dir / "point.txt", "left\x1a");  // error 64 at once
    testing::PtySession pty(dir.path(), utf8_env);
    ASSERT_TRUE(pty.wait_for("ＣＤドライブ"));
    pty.send(answers);
    if (!error) {
      ASSERT_TRUE(pty.wait_for("開度計算処理中")) << pty.output();
      pty.send("\x03");
    }
    ASSERT_TRUE(pty.wait_for(error ? ":エラー[64]" : "中断しました")) << pty.output();
    ASSERT_TRUE(pty.wait_for("任意のキーを押してください")) << pty.output();
    pty.signal(SIGTERM);
    const int status = wait_status(pty);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 143);
    expect_closed(dir.path());
  }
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

// A limited address space (ulimit -v) is left to the data: the threads' stacks are small, so
// a run that fits gets through with the files of an unlimited run.
TEST(Faults, LimitedAddressSpaceGivesTheSameFiles) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit is not installed";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#endif
  const disc::DiscSpec layout = nine_sheets();
  testing::TempDir dir;
  disc::write_disc(dir / "disc", layout);
  const std::string answers = answers_for(dir / "disc", layout, 2, "v");
  fs::create_directory(dir / "all");
  ASSERT_EQ(testing::run_morlan(dir / "all", answers, utf8_env).exit_code, 0);
  // 152 MiB, where a run with the default 8 MiB stacks ran out of room, and a few MiB more
  // for each further processor of a large machine.
  const unsigned cpus = std::max(15u, std::thread::hardware_concurrency());
  const std::size_t limit = (std::size_t{152} + 3 * (cpus - 15)) << 20;
  fs::create_directory(dir / "run");
  const auto r = testing::run_program({"/usr/bin/prlimit", "--as=" + std::to_string(limit), MORLAN_EXE},
                                      dir / "run", answers, utf8_env);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(files_in(dir / "run") == files_in(dir / "all"));
}

// Too little memory even for the calling thread alone: the normal report of error 7, and the
// file written so far closed.
TEST(Faults, NoMemoryForTheRunIsErrorSeven) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit is not installed";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#endif
  const disc::DiscSpec layout = nine_sheets();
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

// A deleted work file gives its room back before the run finds none: with room for two files
// besides the folder, the openness file is made after point.txt is gone, and the run stops
// only where three files are needed at once (point.tmp, the openness file, the first bin
// file).
TEST(Faults, DeletedFileFreesItsRoomAtOnce) {
  testing::TempDir dir;
  disc::DiscSpec layout;
  disc::write_disc(dir / "disc", layout);
  testing::Mounted run(dir / "run", "size=50m,nr_inodes=3");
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
