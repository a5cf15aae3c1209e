#include "runtime/parallel.hpp"

#include "runtime/frame.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

namespace morlan {
namespace {

std::atomic<unsigned> setting{0};

// While held, threads started take none of the run's signals (they inherit the mask): the
// break key, a hang-up and SIGTERM reach the thread that waits for the operator, whose read
// they must interrupt.
class RunSignalsBlocked {
 public:
  RunSignalsBlocked() {
    const sigset_t s = frame::request_signals();
    pthread_sigmask(SIG_BLOCK, &s, &old_);
  }
  ~RunSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  RunSignalsBlocked(const RunSignalsBlocked&) = delete;
  RunSignalsBlocked& operator=(const RunSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// The stack of a worker of the pool: its frames are shallow, and where the address space is
// limited (ulimit -v) it is left to the data rather than to idle stacks. Enough also under
// the sanitizers.
constexpr std::size_t worker_stack_bytes = std::size_t{2} << 20;

// One call of run_tasks: its tasks are claimed one index at a time.
struct Job {
  const std::function<void(unsigned)>* task = nullptr;
  unsigned n = 0;
  unsigned next = 1;    // the next index to claim (under the pool's lock)
  unsigned done = 0;    // tasks finished by the pool's threads (under m)
  unsigned handed = 0;  // tasks claimed by the pool's threads
  std::mutex m;
  std::condition_variable cv;
};

// Threads started once and kept, so that the many short parallel steps of a run do not
// each pay for starting and ending threads. Idle threads sleep: waiting awake for the next
// step (a millisecond of yielding) made the full window only about 4 % quicker, for about
// 45 % more CPU time taken from whatever else the machine runs.
class Pool {
 public:
  void run(unsigned n, const std::function<void(unsigned)>& task) {
    Job job;
    job.task = &task;
    job.n = n;
    {
      const std::lock_guard<std::mutex> lock(m_);
      // With no more threads to be had, the callers do the work of those that are missing.
      while (!full_ && threads_ < std::min(n, worker_count()) - 1) {
        if (start_worker())
          ++threads_;
        else
          full_ = true;
      }
      queue_.push_front(&job);
    }
    cv_.notify_all();
    task(0);
    // Whatever no thread has taken yet is done here.
    for (;;) {
      unsigned i;
      {
        const std::lock_guard<std::mutex> lock(m_);
        if (job.next >= job.n) break;
        i = job.next++;
        // Whoever claims the last task takes the job off the queue.
        if (job.next >= job.n) std::erase(queue_, &job);
      }
      task(i);
    }
    std::unique_lock<std::mutex> lock(job.m);
    job.cv.wait(lock, [&] { return job.done == job.handed; });
  }

 private:
  // A detached worker with a small stack; false when no thread can be had.
  bool start_worker() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, worker_stack_bytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    const RunSignalsBlocked blocked;
    const int err = pthread_create(
        &id, &attr,
        [](void* pool) -> void* {
          static_cast<Pool*>(pool)->work();
          return nullptr;
        },
        this);
    pthread_attr_destroy(&attr);
    return err == 0;
  }
  void work() {
    for (;;) {
      Job* job;
      unsigned i;
      {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        job = queue_.front();
        i = job->next++;
        if (job->next >= job->n) queue_.pop_front();
        // Counted before the lock goes, so the caller waits for this task.
        const std::lock_guard<std::mutex> job_lock(job->m);
        ++job->handed;
      }
      (*job->task)(i);
      const std::lock_guard<std::mutex> job_lock(job->m);
      ++job->done;
      if (job->done == job->handed) job->cv.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;
  unsigned threads_ = 0;
  bool full_ = false;  // a thread could not be started: no more are tried
};

}  // namespace

namespace {

// The first line of a small file, empty when it cannot be read.
std::string first_line(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return {};
  char buf[256];
  std::string line = std::fgets(buf, sizeof buf, f) != nullptr ? buf : "";
  std::fclose(f);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

// A non-negative decimal integer, the whole text; -1 for anything else.
long long whole_number(std::string_view t) {
  if (t.empty() || t.size() > 18) return -1;
  long long v = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Processors a quota of quota per period gives, rounded up; 0 for none.
unsigned quota_cpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<unsigned>(std::min<long long>((quota + period - 1) / period, 1 << 20));
}

// The limit of one cgroup folder, cgroup v2 ("max" or "quota period" in cpu.max) or v1
// (cpu.cfs_quota_us, -1 for none, over cpu.cfs_period_us); 0 for none.
unsigned folder_limit(const std::string& folder, bool v2) {
  if (v2) {
    const std::string max = first_line(folder + "/cpu.max");
    const auto blank = max.find(' ');
    if (blank == std::string::npos) return 0;
    return quota_cpus(whole_number(std::string_view(max).substr(0, blank)),
                      whole_number(std::string_view(max).substr(blank + 1)));
  }
  return quota_cpus(whole_number(first_line(folder + "/cpu.cfs_quota_us")),
                    whole_number(first_line(folder + "/cpu.cfs_period_us")));
}

// The tightest limit of the folder at path under mount and of every folder above it. Where the
// path is not found under the mount (a cgroup namespace shows the process's own cgroup as the
// root), the mount's own files are the process's.
unsigned hierarchy_limit(const std::string& mount, std::string path, bool v2) {
  if (::access((mount + path).c_str(), F_OK) != 0) path.clear();
  unsigned tightest = 0;
  for (;;) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    const unsigned n = folder_limit(mount + path, v2);
    if (n != 0 && (tightest == 0 || n < tightest)) tightest = n;
    if (path.empty()) return tightest;
    path.erase(path.rfind('/'));
  }
}

// The processors in the process's affinity mask, 0 when it cannot be read.
unsigned affinity_cpus() {
  for (int cpus = 1024; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    const int err = errno;
    CPU_FREE(set);
    if (rc == 0) return static_cast<unsigned>(count);
    if (err != EINVAL) return 0;  // EINVAL: the kernel's mask is larger
  }
  return 0;
}

}  // namespace

namespace detail {

unsigned cgroup_cpus(const std::string& root, std::string_view self_cgroup) {
  unsigned tightest = 0;
  auto take = [&](unsigned n) {
    if (n != 0 && (tightest == 0 || n < tightest)) tightest = n;
  };
  while (!self_cgroup.empty()) {
    const auto eol = self_cgroup.find('\n');
    const std::string_view line = self_cgroup.substr(0, eol);
    self_cgroup.remove_prefix(eol == std::string_view::npos ? self_cgroup.size() : eol + 1);
    // id:controllers:path
    const auto a = line.find(':');
    const auto b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
    const std::string path(line.substr(b + 1));
    if (id == "0" && controllers.empty()) {
      take(hierarchy_limit(root, path, true));
      continue;
    }
    // cgroup v1: the hierarchy that holds the cpu controller, mounted under its list's name.
    for (std::string_view rest = controllers; !rest.empty();) {
      const auto comma = rest.find(',');
      if (rest.substr(0, comma) == "cpu") {
        take(hierarchy_limit(root + "/" + std::string(controllers), path, false));
        break;
      }
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
  }
  return tightest;
}

unsigned usable_cpus() {
  unsigned n = affinity_cpus();
  if (n == 0) n = std::thread::hardware_concurrency();
  std::string self;
  if (std::FILE* f = std::fopen("/proc/self/cgroup", "re")) {
    char buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) self.append(buf, got);
    std::fclose(f);
  }
  const unsigned quota = cgroup_cpus("/sys/fs/cgroup", self);
  if (quota != 0) n = n == 0 ? quota : std::min(n, quota);
  return std::max(n, 1u);
}

}  // namespace detail

void set_worker_count(unsigned n) { setting.store(n); }

unsigned worker_count() {
  const unsigned n = setting.load();
  if (n != 0) return n;
  // Found once: the mask and the quota take system calls and files to read.
  static const unsigned usable = detail::usable_cpus();
  return usable;
}

Background::~Background() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(m_);
    stop_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
  thread_.join();
}

void Background::post(std::function<void()> step) {
  if (!thread_.joinable() && !alone_) {
    try {
      const RunSignalsBlocked blocked;
      thread_ = std::thread([this] { serve(); });
    } catch (const std::exception&) {
      alone_ = true;  // not tried again: the steps are done here
    }
  }
  if (alone_) {
    try {
      step();
    } catch (...) {
      error_ = std::current_exception();
    }
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(m_);
    step_ = std::move(step);
    pending_.store(true, std::memory_order_release);
    posted_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

void Background::serve() {
  for (;;) {
    std::function<void()> step;
    {
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait(lock, [&] {
        return stop_.load(std::memory_order_relaxed) || posted_.load(std::memory_order_relaxed);
      });
      if (!posted_.load(std::memory_order_relaxed)) return;  // stopped with nothing posted
      step = std::move(step_);
      posted_.store(false, std::memory_order_relaxed);
    }
    std::exception_ptr error;
    try {
      step();
    } catch (...) {
      error = std::current_exception();
    }
    {
      const std::lock_guard<std::mutex> lock(m_);
      error_ = error;
      pending_.store(false, std::memory_order_release);
    }
    cv_.notify_all();
  }
}

void Background::finish() {
  if (!pending_.load(std::memory_order_acquire) && !error_) return;
  std::unique_lock<std::mutex> lock(m_);
  cv_.wait(lock, [&] { return !pending_.load(std::memory_order_relaxed); });
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

namespace detail {

void raise_step_fault(const StepFault& f) {
  frame::set_statement(f.statement);
  std::rethrow_exception(f.error);
}

void run_tasks(unsigned n, const std::function<void(unsigned)>& task) {
  if (n <= 1) {
    if (n == 1) task(0);
    return;
  }
  // Never destroyed: its threads wait on it until the process ends.
  static Pool* const pool = new Pool;
  pool->run(n, task);
}

}  // namespace detail
}  // namespace morlan
