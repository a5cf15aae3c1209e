// The ordered read -> compute -> write helper: chunks come out in reading order whatever the
// threads do, and a fault is raised only after every chunk before it is written, under the
// statement of the step that failed. The pool's size: the processors the process may use.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/frame.hpp"
#include "runtime/parallel.hpp"
#include "support/internals.hpp"
#include "support/run.hpp"

namespace morlan {
namespace {

// A copy of this program started by PoolSize below with MORLAN_REPORT_POOL set reports, before
// any test runs, its worker count and the threads its pool ran tasks on, and exits.
const bool reporting_pool = [] {
  if (std::getenv("MORLAN_REPORT_POOL") == nullptr) return false;
  std::mutex m;
  std::set<std::thread::id> threads;
  detail::run_tasks(64, [&](unsigned) {
    {
      const std::lock_guard<std::mutex> lock(m);
      threads.insert(std::this_thread::get_id());
    }
    // Long enough that every thread the pool has takes some of the tasks.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  });
  std::printf("%u %zu\n", worker_count(), threads.size());
  std::fflush(stdout);
  std::_Exit(0);
}();

struct Chunk {
  int id = -1;
  std::vector<int> values;
  int computed_for = -1;  // the id the compute step saw
};

enum class Step { none, read, compute, write };

struct Case {
  const char* what;
  Step fails;
  int at;               // the chunk that fails
  bool held;            // the failing step hands on the chunk's first half, then throws
  unsigned statement;   // expected statement of the report
  int written;          // values written before the fault
};

constexpr unsigned read_stmt = 11, compute_stmt = 22, write_stmt = 33, held_stmt = 44;
constexpr int chunk_size = 10, chunk_count = 12;

// Runs a pipeline of chunk_count chunks of chunk_size values 0, 1, 2, ...; the compute step
// doubles them, the write step appends them to out. Steps of early chunks are slowed down
// so that later chunks catch up with them if the helper let them.
std::vector<int> run_case(const Case& c, std::exception_ptr& fault) {
  std::vector<int> out;
  std::atomic<int> computing{0};
  bool overlapped = true;
  auto compute = [&](Chunk& k) {
    if (++computing > 1) overlapped = false;  // two computes at once: never
    if (k.id < 3) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    k.computed_for = k.id;
    for (int& v : k.values) v *= 2;
    if (c.fails == Step::compute && k.id == c.at) {
      --computing;
      if (c.held) {
        k.values.resize(chunk_size / 2);
        k.id = -k.id - 1;  // the write step raises the held fault
        return;
      }
      throw std::runtime_error("compute");
    }
    --computing;
  };
  auto write = [&](const Chunk& k) {
    if (k.id < 2) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const bool held_here = k.id < 0;
    EXPECT_TRUE(held_here || k.computed_for == k.id);
    if (c.fails == Step::write && k.id == c.at) {
      if (c.held) {
        out.insert(out.end(), k.values.begin(), k.values.begin() + chunk_size / 2);
        throw StepFault{held_stmt, std::make_exception_ptr(std::runtime_error("write"))};
      }
      throw std::runtime_error("write");
    }
    out.insert(out.end(), k.values.begin(), k.values.end());
    if (held_here)
      throw StepFault{held_stmt, std::make_exception_ptr(std::runtime_error("held"))};
  };
  auto pass = ordered_pipeline<Chunk>(compute, write, compute_stmt, write_stmt);
  int next = 0;
  frame::set_statement(0);
  try {
    pass.run([&](Chunk& k) {
      frame::set_statement(read_stmt);
      if (next == chunk_count) return false;
      if (c.fails == Step::read && next == c.at) throw std::runtime_error("read");
      k.id = next;
      k.values.clear();
      for (int i = 0; i < chunk_size; ++i) k.values.push_back(next * chunk_size + i);
      ++next;
      return true;
    });
  } catch (...) {
    fault = std::current_exception();
  }
  EXPECT_TRUE(overlapped) << c.what;
  return out;
}

TEST(OrderedPipeline, WritesInReadingOrderAndRaisesAfterWhatCameBefore) {
  const Case cases[] = {
      {"no fault", Step::none, 0, false, 0, chunk_size * chunk_count},
      {"the first read", Step::read, 0, false, read_stmt, 0},
      {"a later read", Step::read, 5, false, read_stmt, 5 * chunk_size},
      {"the first compute", Step::compute, 0, false, compute_stmt, 0},
      {"a compute", Step::compute, 4, false, compute_stmt, 4 * chunk_size},
      {"the last compute", Step::compute, chunk_count - 1, false, compute_stmt,
       (chunk_count - 1) * chunk_size},
      {"a compute that hands on half its chunk", Step::compute, 6, true, held_stmt,
       6 * chunk_size + chunk_size / 2},
      {"a write", Step::write, 3, false, write_stmt, 3 * chunk_size},
      {"the last write", Step::write, chunk_count - 1, false, write_stmt,
       (chunk_count - 1) * chunk_size},
      {"a write of half a chunk", Step::write, 7, true, held_stmt,
       7 * chunk_size + chunk_size / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::exception_ptr fault;
    const std::vector<int> out = run_case(c, fault);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(c.written));
    for (int i = 0; i < c.written; ++i) ASSERT_EQ(out[i], 2 * i) << "at " << i;
    if (c.fails == Step::none) {
      EXPECT_FALSE(fault);
      continue;
    }
    ASSERT_TRUE(fault);
    EXPECT_EQ(frame::statement(), c.statement);
    EXPECT_THROW(std::rethrow_exception(fault), std::runtime_error);
  }
}

// A compute fault of one chunk and a write fault of the chunk before it: the earlier chunk's
// fault is the one raised, whichever step noticed first.
TEST(OrderedPipeline, TheEarlierChunksFaultWins) {
  auto compute = [](int& k) {
    if (k == 3) throw std::runtime_error("compute 3");
  };
  auto write = [](const int& k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (k == 2) throw std::runtime_error("write 2");
  };
  auto pass = ordered_pipeline<int>(compute, write, compute_stmt, write_stmt);
  int next = 0;
  try {
    pass.run([&](int& k) {
      k = next++;
      return next <= 8;
    });
    FAIL() << "no fault raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "write 2");
    EXPECT_EQ(frame::statement(), write_stmt);
  }
  // Nothing more is computed or written once a fault is raised.
  EXPECT_NO_THROW(pass.finish());
}

// With one of the steps left out, and fed by hand, with the end called in between.
TEST(OrderedPipeline, PassesOfTwoStepsAndByHand) {
  std::vector<int> seen;
  auto only_compute = ordered_pipeline<int>([&](int& k) { seen.push_back(k); }, nullptr,
                                             compute_stmt, 0);
  for (int i = 0; i < 5; ++i) {
    only_compute.fill() = i;
    only_compute.push();
    if (i == 2) only_compute.finish();
  }
  only_compute.finish();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));

  std::string out;
  auto only_write = ordered_pipeline<std::string>(
      nullptr, [&](const std::string& s) { out += s; }, 0, write_stmt);
  int n = 0;
  only_write.run([&](std::string& s) {
    s = std::to_string(n);
    return ++n <= 20;
  });
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += std::to_string(i);
  EXPECT_EQ(out, expected);
  // The same pipeline runs again after its end.
  n = 0;
  out.clear();
  only_write.run([&](std::string& s) {
    s = "x";
    return ++n <= 3;
  });
  EXPECT_EQ(out, "xxx");
}

// This program again, on the first `cpus` processors of this process's affinity mask (as
// taskset -c starts it), reporting its pool: the worker count and the threads it used.
struct PoolReport {
  unsigned workers = 0, threads = 0;
};
PoolReport pool_on(unsigned cpus) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return {};
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < static_cast<int>(cpus); ++c)
    if (CPU_ISSET(c, &mine)) CPU_SET(c, &set), ++taken;
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.emplace_back("MORLAN_REPORT_POOL=1");
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return {};
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
    char* const argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    execve(exe.c_str(), argv, env.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  PoolReport r;
  if (std::sscanf(text.c_str(), "%u %u", &r.workers, &r.threads) != 2) ADD_FAILURE() << text;
  return r;
}

// Started on one or two processors (as under taskset -c 0,1, or in a container limited to
// them), the pool has as many workers, and never runs tasks on more threads than that.
TEST(PoolSize, TheProcessorsTheProcessMayUse) {
  EXPECT_EQ(detail::usable_cpus(), worker_count());
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  const unsigned have = static_cast<unsigned>(CPU_COUNT(&mine));
  for (unsigned cpus : {1u, 2u}) {
    if (cpus > have) {
      std::printf("this process may use %u processor(s): no pool on %u\n", have, cpus);
      continue;
    }
    SCOPED_TRACE(std::to_string(cpus) + " processors");
    const PoolReport r = pool_on(cpus);
    EXPECT_EQ(r.workers, cpus);
    EXPECT_EQ(r.threads, cpus);
  }
}

TEST(PoolSize, AnExplicitCountWins) {
  set_worker_count(5);
  EXPECT_EQ(worker_count(), 5u);
  set_worker_count(0);
  EXPECT_EQ(worker_count(), detail::usable_cpus());
}

// The CPU quota from a cgroup tree of files as the kernel shows them, v2 and v1.
TEST(PoolSize, CgroupQuota) {
  struct File {
    const char* path;
    const char* text;
  };
  struct Case {
    const char* what;
    const char* self;  // /proc/self/cgroup
    std::vector<File> files;
    unsigned cpus;
  };
  const Case cases[] = {
      {"v2 without a limit", "0::/a/b\n", {{"a/b/cpu.max", "max 100000\n"}}, 0},
      {"v2, rounded up", "0::/a/b\n", {{"a/b/cpu.max", "150000 100000\n"}}, 2},
      {"v2, exactly two", "0::/a/b\n", {{"a/b/cpu.max", "200000 100000\n"}}, 2},
      {"v2, under one processor", "0::/a\n", {{"a/cpu.max", "20000 100000\n"}}, 1},
      {"v2, a tighter limit above",
       "0::/a/b\n",
       {{"a/b/cpu.max", "400000 100000\n"}, {"a/cpu.max", "300000 100000\n"}},
       3},
      {"v2, a looser limit above",
       "0::/a/b\n",
       {{"a/b/cpu.max", "100000 100000\n"}, {"a/cpu.max", "800000 100000\n"}},
       1},
      {"v2 in a cgroup namespace: the mount is the process's cgroup",
       "0::/not/here\n",
       {{"cpu.max", "250000 100000\n"}},
       3},
      {"v2, unreadable figures", "0::/a\n", {{"a/cpu.max", "lots 100000\n"}}, 0},
      {"v1 without a limit",
       "5:cpu,cpuacct:/job\n",
       {{"cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
        {"cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1 with a limit",
       "12:memory:/job\n5:cpu,cpuacct:/job\n",
       {{"cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n"},
        {"cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
        {"memory/job/cpu.cfs_quota_us", "100000\n"},
        {"memory/job/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 and v2 side by side: the tighter",
       "5:cpu:/job\n0::/job\n",
       {{"cpu/job/cpu.cfs_quota_us", "600000\n"},
        {"cpu/job/cpu.cfs_period_us", "100000\n"},
        {"job/cpu.max", "200000 100000\n"}},
       2},
      {"no cgroup at all", "", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir root;
    for (const File& f : c.files) {
      const std::filesystem::path p = root / f.path;
      std::filesystem::create_directories(p.parent_path());
      std::ofstream(p) << f.text;
    }
    EXPECT_EQ(detail::cgroup_cpus(root.path().string(), c.self), c.cpus);
  }
}

}  // namespace
}  // namespace morlan
