// The run-time error an action raises, for the tests of the rules that raise them.
#pragma once

#include <functional>
#include <string>

#include "runtime/frame.hpp"

namespace morlan::testing {

// The run-time error an action raises, 0 when it raises none; file gets the error's file.
inline int error_of(const std::function<void()>& action, std::string* file = nullptr) {
  try {
    action();
  } catch (const RunError& e) {
    if (file != nullptr) *file = e.file();
    return e.number();
  }
  return 0;
}

}  // namespace morlan::testing
