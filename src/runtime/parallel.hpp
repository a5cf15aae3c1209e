// Work split over threads, for the passes that must keep their records in order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace morlan {

// Threads for the parallel passes: 0 means one per hardware thread.
void set_worker_count(unsigned n);
unsigned worker_count();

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
  auto run = [&](unsigned w) {
    try {
      body(w, n * w / pieces, n * (w + 1) / pieces);
    } catch (...) {
      errors[w] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(pieces - 1);
  for (unsigned w = 1; w < pieces; ++w) threads.emplace_back(run, w);
  run(0);
  for (auto& t : threads) t.join();
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
  return pieces;
}

}  // namespace morlan
