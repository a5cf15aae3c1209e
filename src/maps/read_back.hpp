// Reading back the files a run wrote, for programs that place them afterwards: a file that is
// missing, not a plain file, or not as this program writes it is refused with the reason.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace morlan {

// A failure concerning one file, outside the console's numbered errors: which file (in the
// edge's encoding), and why, in plain words. A file read back that cannot be taken for one of
// ours is refused with one.
class FileError : public std::runtime_error {
 public:
  FileError(std::string file, const std::string& why)
      : std::runtime_error(why), file_(std::move(file)) {}
  const std::string& file() const noexcept { return file_; }

 private:
  std::string file_;
};

// The whole of a regular file. Opened without blocking, so that a FIFO or a device put in a
// map's place is refused instead of waited on.
std::string read_regular_file(const std::filesystem::path& path);

}  // namespace morlan
