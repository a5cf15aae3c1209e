// Work split over threads, for the passes that must keep their records in order.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace morlan {

// Threads for the parallel passes: 0 means one per processor the process may use, as its
// affinity mask and a cgroup CPU quota (rounded up) allow; never fewer than 1.
void set_worker_count(unsigned n);
unsigned worker_count();

namespace detail {
// Runs task(0) on the calling thread and task(1) .. task(n - 1) on threads kept for the
// whole run, at most worker_count() - 1 of them (the caller takes on those no thread has
// started); returns when all are done. The newest call's tasks go first, so that a short
// step is not held up behind a long one. Tasks may call it again.
void run_tasks(unsigned n, const std::function<void(unsigned)>& task);
}  // namespace detail

// Runs body(piece, begin, end) over [0, n) cut into at most worker_count() contiguous
// pieces of at least min_piece items (at most per_worker times as many, for work that should
// leave threads free often), piece i the i-th in order; the first exception thrown by a piece
// is rethrown after every piece has finished. Returns the number of pieces.
template <class Body>
unsigned parallel_pieces(std::size_t n, std::size_t min_piece, Body&& body,
                         unsigned per_worker = 1) {
  if (n == 0) return 0;
  const std::size_t want = std::max<std::size_t>(1, n / std::max<std::size_t>(min_piece, 1));
  const unsigned pieces = static_cast<unsigned>(
      std::min<std::size_t>(std::size_t{worker_count()} * std::max(per_worker, 1u), want));
  if (pieces <= 1) {
    body(0u, std::size_t{0}, n);
    return 1;
  }
  std::vector<std::exception_ptr> errors(pieces);
  detail::run_tasks(pieces, [&](unsigned w) {
    try {
      body(w, n * w / pieces, n * (w + 1) / pieces);
    } catch (...) {
      errors[w] = std::current_exception();
    }
  });
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
  return pieces;
}

// A step run on a thread of its own while its caller goes on; finish() joins it before
// anything else touches what it works on, and rethrows what it threw.
class Background {
 public:
  Background() = default;
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  // Waits for the step under way (what it throws is dropped) and ends the thread.
  ~Background();
  template <class Body>
  void start(Body body) {
    finish();
    post(std::function<void()>(std::move(body)));
  }
  void finish();

 private:
  // The thread is started with the first step and kept for the next ones.
  void post(std::function<void()> step);
  void serve();
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::function<void()> step_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> pending_{false};  // a step is posted and not yet finished
  std::atomic<bool> posted_{false};   // a step waits for the thread to take it
  bool alone_ = false;                // no thread could be started: steps run in start()
  std::exception_ptr error_;
};

// A fault of a step on another thread with the statement to report it under, which only the
// calling thread may set.
struct StepFault {
  unsigned statement;
  std::exception_ptr error;
};

namespace detail {
// Sets the fault's statement and throws its error.
[[noreturn]] void raise_step_fault(const StepFault& f);
}  // namespace detail

// Chunks of records read on the calling thread, then computed and written in reading order,
// each step on a thread of its own: chunk j + 1 is read while chunk j is computed and chunk
// j - 1 written. Whatever fails is raised after everything before it has been written: a
// fault of chunk j after chunks 0 .. j - 1 are out, and a step that fails part way through
// a chunk hands on (or writes) the records before the fault first, then throws. A fault of
// compute or write is raised under that step's statement, or under the one a StepFault
// names; the reader sets its own. Once a fault is raised nothing more is computed or
// written. Compute or Write may be nullptr, for a pass with no such step.
template <class Chunk, class Compute, class Write>
class OrderedPipeline {
  static constexpr bool computes = !std::is_null_pointer_v<Compute>;
  static constexpr bool writes = !std::is_null_pointer_v<Write>;
  static constexpr std::size_t slots = 1 + computes + writes;

 public:
  OrderedPipeline(Compute compute, Write write, unsigned compute_statement,
                  unsigned write_statement)
      : compute_(std::move(compute)),
        write_(std::move(write)),
        statements_{compute_statement, write_statement} {}
  OrderedPipeline(const OrderedPipeline&) = delete;
  OrderedPipeline& operator=(const OrderedPipeline&) = delete;

  // Every chunk, to size them once before the run.
  std::span<Chunk> chunks() { return chunks_; }

  // Calls read(chunk) on the calling thread until it returns false (that chunk is not used);
  // a fault it throws is raised once every chunk before it is written.
  template <class Read>
  void run(Read&& read) {
    for (;;) {
      bool more;
      try {
        more = read(fill());
      } catch (...) {
        finish();
        throw;
      }
      if (!more) break;
      push();
    }
    finish();
  }

  // The same by hand: the chunk to read into next, its hand-over, and the end, which returns
  // once every chunk handed over is written (more may follow).
  Chunk& fill() { return chunks_[pushed_ % slots]; }
  void push() {
    if (failed_) return;
    Chunk& c = chunks_[pushed_++ % slots];
    if constexpr (computes) {
      // The chunk before is computed before it is written, and the one before that written
      // before its slot is read into again.
      StepFault computed = settled(computing_, statements_.compute);
      if constexpr (writes) raise_fault(settled(writing_, statements_.write));
      raise_fault(computed);
      if constexpr (writes) {
        if (unwritten_) writing_.start([this, before = unwritten_] { write_(*before); });
        unwritten_ = &c;
      }
      computing_.start([this, &c] { compute_(c); });
    } else {
      raise_fault(settled(writing_, statements_.write));
      writing_.start([this, &c] { write_(c); });
    }
  }
  void finish() {
    if (failed_) return;
    if constexpr (computes) {
      StepFault computed = settled(computing_, statements_.compute);
      if constexpr (writes) raise_fault(settled(writing_, statements_.write));
      raise_fault(computed);
    }
    if constexpr (writes) {
      if (Chunk* const last = std::exchange(unwritten_, nullptr))
        writing_.start([this, last] { write_(*last); });
      raise_fault(settled(writing_, statements_.write));
    }
  }

 private:
  // What a step threw, with the statement to raise it under; no error when it went well.
  static StepFault settled(Background& step, unsigned statement) {
    try {
      step.finish();
    } catch (const StepFault& f) {
      return f;
    } catch (...) {
      return {statement, std::current_exception()};
    }
    return {0, nullptr};
  }
  void raise_fault(const StepFault& f) {
    if (!f.error) return;
    failed_ = true;
    detail::raise_step_fault(f);
  }

  struct Statements {
    unsigned compute, write;
  };
  Compute compute_;
  Write write_;
  Statements statements_;
  Chunk chunks_[slots];
  std::size_t pushed_ = 0;
  Chunk* unwritten_ = nullptr;  // computed or in computing, its writing not yet started
  bool failed_ = false;         // a fault was raised: nothing more is computed or written
  // Last: they stop before the chunks go.
  Background computing_, writing_;
};

// An OrderedPipeline of chunks of type Chunk: auto pass = ordered_pipeline<Chunk>(...).
template <class Chunk, class Compute, class Write>
OrderedPipeline<Chunk, Compute, Write> ordered_pipeline(Compute compute, Write write,
                                                        unsigned compute_statement,
                                                        unsigned write_statement) {
  return {std::move(compute), std::move(write), compute_statement, write_statement};
}

}  // namespace morlan

// ---- Tasks and line pieces ----

namespace morlan {

// Runs task(i) for every i in [0, n) on up to worker_count() threads, each thread claiming
// the next task when it is done with the last: a thread that is held up delays one task only.
template <class Task>
void parallel_tasks(std::size_t n, Task&& task) {
  std::atomic<std::size_t> next{0};
  parallel_pieces(std::min<std::size_t>(worker_count(), n), 1,
                  [&](unsigned, std::size_t, std::size_t) {
                    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) {
                      task(i);
                    }
                  });
}

// For a reader that shares lines out among the workers: body(piece, from, to) on
// [begin, end) (which ends with a LF) cut into pieces that start at line starts, the first
// at begin, piece i the i-th in order. Returns the number of pieces.
template <class Body>
unsigned parallel_line_pieces(const char* begin, const char* end, Body body) {
  const auto bytes = static_cast<std::size_t>(end - begin);
  // A piece starts after the first LF at or after its share's start.
  auto start_of = [&](std::size_t at) -> const char* {
    if (at == 0) return begin;
    if (at >= bytes) return end;
    return std::find(begin + at - 1, end, '\n') + 1;
  };
  return parallel_pieces(
      bytes, std::size_t{1} << 18,
      [&](unsigned w, std::size_t from, std::size_t to) { body(w, start_of(from), start_of(to)); });
}

}  // namespace morlan
