// What the property checks share: showing bytes, scratch files, and keeping the process's
// settings across a check.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/parallel.hpp"

namespace morlan::fuzz::detail {

// The bytes as text, other bytes as \x escapes; at most max of them.
std::string hex_of(std::string_view bytes, std::size_t max = 64);
// The value to 21 digits and in hexadecimal.
std::string ld_text(long double v);
// Bit-for-bit equality of the 64-bit significand, exponent and sign.
bool same_bits(long double a, long double b);
bool same_bits(double a, double b);

// A folder for the files of one process, removed when the process ends normally.
const std::filesystem::path& scratch();
// Aborts when the file cannot be written.
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::optional<std::string> read_file(const std::filesystem::path& path);

// A known finding named in MORLAN_FUZZ_ALLOW (comma-separated) is let through, so that a
// run can look for others while it waits for its fix.
bool allowed(std::string_view key);

// Keeps the current folder of the process across a call that changes it.
class KeepCurrentDir {
 public:
  KeepCurrentDir() : saved_(std::filesystem::current_path()) {}
  ~KeepCurrentDir() {
    std::error_code ec;
    std::filesystem::current_path(saved_, ec);
  }
  KeepCurrentDir(const KeepCurrentDir&) = delete;
  KeepCurrentDir& operator=(const KeepCurrentDir&) = delete;

 private:
  std::filesystem::path saved_;
};

// Keeps the worker setting across a call that changes it.
class KeepWorkers {
 public:
  KeepWorkers() = default;
  ~KeepWorkers() { set_worker_count(0); }
  KeepWorkers(const KeepWorkers&) = delete;
  KeepWorkers& operator=(const KeepWorkers&) = delete;
};

}  // namespace morlan::fuzz::detail
