// A small memory file system mounted for a test, where the machine lets a test mount one: a
// disk that fills up or turns read-only at the test's choosing.
#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <string>

namespace morlan::testing {

class Mounted {
 public:
  Mounted(const std::filesystem::path& at, const std::string& options) : at_(at) {
    std::filesystem::create_directories(at);
    ok_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~Mounted() {
    if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  bool ok() const { return ok_; }
  bool read_only() {
    return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::filesystem::path at_;
  bool ok_ = false;
};

}  // namespace morlan::testing
