// The console session's side of a run: its progress lines, the size-limit prompt, the closing
// report and the final prompt, in Japanese on the console.
#pragma once

#include "run/run_observer.hpp"

namespace morlan {

class ConsoleObserver : public RunObserver {
 public:
  void progress(Progress step, std::string_view detail) override;
  void grid_too_large(const GridGeometry& g) override;
  void closing_report(const StretchAdvice& advice) override;
};

}  // namespace morlan
