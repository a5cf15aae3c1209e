// The extraction of one sheet whose file is the input.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_harness.hpp"

// The extraction shows one line per sheet on the console; the fuzzer's own output is on
// standard error, so standard output goes nowhere.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) {
    ::dup2(null, 1);
    ::close(null);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const morlan::fuzz::SheetOutcome r =
      morlan::fuzz::check_sheet({reinterpret_cast<const char*>(data), size});
  if (!r.failure.empty()) {
    std::fprintf(stderr, "property failed: %s\n", r.failure.c_str());
    std::abort();
  }
  // A value that overflows its image makes a longer line; worth seeing, not a fault.
  static bool told = false;
  if (r.overflows > 0 && !told) {
    told = true;
    std::fprintf(stderr, "note: %zu of %zu lines of point.txt hold an overflowed image\n",
                 r.overflows, r.lines);
  }
  return 0;
}
