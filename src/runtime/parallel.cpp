#include "runtime/parallel.hpp"

#include <atomic>

namespace morlan {
namespace {
std::atomic<unsigned> setting{0};
}

void set_worker_count(unsigned n) { setting.store(n); }

unsigned worker_count() {
  const unsigned n = setting.load();
  if (n != 0) return n;
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

}  // namespace morlan
