// Storage that the workers fill first: a large block's first touch of its pages is most of
// the cost of making it, and the workers take those faults side by side.
#pragma once

namespace morlan {

// Asks for the storage to be filled on all workers.
struct OnAllWorkers {};
inline constexpr OnAllWorkers on_all_workers{};

}  // namespace morlan
