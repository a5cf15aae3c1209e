// Work split over threads, for the passes that must keep their records in order.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace morlan {

// Threads for the parallel passes: 0 means one per hardware thread.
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
  std::exception_ptr error_;
};

// Chunks made one ahead of their use: next() waits for the chunk in the making (rethrowing
// what making it threw), starts making the one after it in the other place, and hands out
// the first, or null when it came out empty (no record, n == 0).
template <class Chunk>
class ReadAhead {
 public:
  explicit ReadAhead(std::function<void(Chunk&)> make) : make_(std::move(make)) {
    making_.start([this] { make_(chunks_[0]); });
  }
  Chunk* next() {
    Chunk& c = chunks_[count_ % 2];
    making_.finish();
    if (c.n == 0) return nullptr;
    Chunk& after = chunks_[++count_ % 2];
    making_.start([this, &after] { make_(after); });
    return &c;
  }
  // Waits for the chunk in the making, as next() does first.
  void wait() { making_.finish(); }

 private:
  std::function<void(Chunk&)> make_;
  Chunk chunks_[2];
  std::size_t count_ = 0;
  Background making_;  // last: it stops before the chunks go
};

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
