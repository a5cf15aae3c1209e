// Where the elevation sheets of an area come from, as they were downloaded: XML files, zips
// of them, zips of zips, and folders holding any of these. Entries are read straight from
// the archives: an entry's name is only ever shown, never made a path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace morlan::dem {

// No elevation sheet comes near this: the largest, a 10 m sheet, is 843 750 records of at
// most about 25 bytes. An entry declared or found larger is refused as a zip bomb.
inline constexpr std::uint64_t largest_sheet_bytes = std::uint64_t{64} << 20;
// A zip inside a zip, copied out to be opened (a download of many meshes).
inline constexpr std::uint64_t largest_inner_zip_bytes = std::uint64_t{4} << 30;

// One document to read: a file, or entry `entry` of the zip `file`.
struct Input {
  std::string where;           // the file, and the entries leading to it, for messages
  std::filesystem::path file;
  std::int64_t entry = -1;     // -1: the file itself
};

class Inputs {
 public:
  // Lists the documents of paths in order (a folder's names sorted, a zip's entries in
  // their order). Zips inside zips are copied into scratch, a new folder, and removed with
  // the list. Passes over what is not an elevation file by its name (metadata, other kinds
  // of file, links inside a folder) and says so through note. Throws FileError for a path
  // that cannot be read, a damaged zip, and an entry declared larger than any sheet.
  Inputs(const std::vector<std::string>& paths, const std::filesystem::path& scratch,
         const std::function<void(const std::string&)>& note);
  ~Inputs();
  Inputs(const Inputs&) = delete;
  Inputs& operator=(const Inputs&) = delete;

  const std::vector<Input>& list() const { return list_; }

 private:
  void add_path(const std::filesystem::path& path, bool named);
  void add_zip(const std::filesystem::path& zip, const std::string& where, int depth);
  std::vector<Input> list_;
  std::filesystem::path scratch_;
  bool scratch_made_ = false;
  int inner_zips_ = 0;
  std::function<void(const std::string&)> note_;
};

// Hands the bytes of an input to sink a piece at a time, until sink returns false or the
// input ends. Throws FileError for what cannot be read, and for an entry that inflates past
// largest_sheet_bytes (it is never held whole) or to another size than it declares.
void read_input(const Input& input, const std::function<bool(const char*, std::size_t)>& sink);

}  // namespace morlan::dem
