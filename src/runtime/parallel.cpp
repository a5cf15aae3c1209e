#include "runtime/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace morlan {
namespace {

std::atomic<unsigned> setting{0};

// Waits awake for a millisecond at most, giving way to any thread that can run, until ready()
// holds: a thread's next step usually comes that soon, and waking a sleeping processor takes
// longer. The caller then waits asleep, as before, if need be.
template <class Ready>
void wait_awake(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds{1000};
  while (!ready() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

// One call of run_tasks: its tasks are claimed one index at a time.
struct Job {
  const std::function<void(unsigned)>* task = nullptr;
  unsigned n = 0;
  unsigned next = 1;                   // the next index to claim (under the pool's lock)
  unsigned done = 0;                   // tasks finished by the pool's threads (under m)
  unsigned handed = 0;                 // tasks claimed by the pool's threads
  std::atomic<unsigned> done_seen{0};  // done, for waiting without the lock
  std::mutex m;
  std::condition_variable cv;
};

// Threads started once and kept, so that the many short parallel steps of a run do not
// each pay for starting and ending threads.
class Pool {
 public:
  void run(unsigned n, const std::function<void(unsigned)>& task) {
    Job job;
    job.task = &task;
    job.n = n;
    {
      const std::lock_guard<std::mutex> lock(m_);
      while (threads_ < std::min(n, worker_count()) - 1) {
        std::thread([this] { work(); }).detach();
        ++threads_;
      }
      queue_.push_front(&job);
      waiting_.fetch_add(1, std::memory_order_release);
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
        if (job.next >= job.n) {
          std::erase(queue_, &job);
          waiting_.fetch_sub(1, std::memory_order_release);
        }
      }
      task(i);
    }
    // Every task is claimed: the last ones are awaited awake for a while, as the threads
    // await the next call.
    unsigned handed;
    {
      const std::lock_guard<std::mutex> lock(job.m);
      handed = job.handed;
    }
    wait_awake([&] { return job.done_seen.load(std::memory_order_acquire) == handed; });
    std::unique_lock<std::mutex> lock(job.m);
    job.cv.wait(lock, [&] { return job.done == job.handed; });
  }

 private:
  void work() {
    for (;;) {
      Job* job;
      unsigned i;
      wait_awake([&] { return waiting_.load(std::memory_order_acquire) != 0; });
      {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        job = queue_.front();
        i = job->next++;
        if (job->next >= job->n) {
          queue_.pop_front();
          waiting_.fetch_sub(1, std::memory_order_release);
        }
        // Counted before the lock goes, so the caller waits for this task.
        const std::lock_guard<std::mutex> job_lock(job->m);
        ++job->handed;
      }
      (*job->task)(i);
      const std::lock_guard<std::mutex> job_lock(job->m);
      job->done_seen.store(++job->done, std::memory_order_release);
      if (job->done == job->handed) job->cv.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;
  std::atomic<unsigned> waiting_{0};  // jobs in the queue
  unsigned threads_ = 0;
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
  {
    const std::lock_guard<std::mutex> lock(m_);
    step_ = std::move(step);
    pending_.store(true, std::memory_order_release);
    posted_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
  if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
}

void Background::serve() {
  for (;;) {
    wait_awake([&] {
      return posted_.load(std::memory_order_acquire) || stop_.load(std::memory_order_acquire);
    });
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
  wait_awake([&] { return !pending_.load(std::memory_order_acquire); });
  std::unique_lock<std::mutex> lock(m_);
  cv_.wait(lock, [&] { return !pending_.load(std::memory_order_relaxed); });
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

namespace detail {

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
