// Storage that the workers fill first: a large block's first touch of its pages is most of
// the cost of making it, and the workers take those faults side by side.
#pragma once

#include <memory>
#include <new>
#include <utility>

namespace morlan {

// Asks for the storage to be filled on all workers.
struct OnAllWorkers {};
inline constexpr OnAllWorkers on_all_workers{};

// Makes its elements without a value, for storage that is filled right after.
template <class T>
struct UnsetAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() = default;
  template <class U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

}  // namespace morlan
