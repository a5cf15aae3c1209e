// Work split over threads, for the passes that must keep their records in order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

namespace morlan {

// Threads for the parallel passes: 0 means one per hardware thread.
void set_worker_count(unsigned n);
unsigned worker_count();

namespace detail {
// Runs task(0) on the calling thread and task(1) .. task(n - 1) on threads kept for the
// whole run (the caller takes on those no thread has started); returns when all are done.
// Tasks may call it again.
void run_tasks(unsigned n, const std::function<void(unsigned)>& task);
}  // namespace detail

// Runs body(worker, begin, end) over [0, n) cut into at most worker_count() contiguous
// pieces of at least min_piece items, in order of worker index; the first exception thrown
// by a piece is rethrown after every piece has finished. Returns the number of pieces.
template <class Body>
unsigned parallel_pieces(std::size_t n, std::size_t min_piece, Body&& body) {
  if (n == 0) return 0;
  const std::size_t want = std::max<std::size_t>(1, n / std::max<std::size_t>(min_piece, 1));
  const unsigned pieces = static_cast<unsigned>(std::min<std::size_t>(worker_count(), want));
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

}  // namespace morlan
