#include "runtime/parallel.hpp"

#include "runtime/frame.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <signal.h>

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

void set_worker_count(unsigned n) { setting.store(n); }

unsigned worker_count() {
  const unsigned n = setting.load();
  if (n != 0) return n;
  // Asked once: the C library reads a system file for it on every call.
  static const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  return hw;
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
