// The folder a morlan-gis command writes into: one command at a time per base name, every name
// it will write new and short enough before any work, each result whole under its name or
// not there at all, and the work files of a failed run taken away.
#pragma once

#include <string>
#include <vector>

namespace morlan::gis {

// Held while a command writes the files of one base name in the current folder: a second
// command for the same name there is refused until this one ends. The lock file goes with it.
class NameLock {
 public:
  explicit NameLock(const std::string& name);  // GisError when another command holds it
  ~NameLock();
  NameLock(const NameLock&) = delete;
  NameLock& operator=(const NameLock&) = delete;

 private:
  std::string path_;
  int fd_ = -1;
};

// Refuses (GisError, naming the file and what to do) a name of the list that exists in any
// form (a link too), or that is longer than the folder's file system allows for it or for
// its temporary name. leftovers are work files of the console phases: another run left them.
void check_new_files(const std::vector<std::string>& results,
                     const std::vector<std::string>& leftovers);

// Removes those of the names that exist as files (not links, not folders).
void remove_files(const std::vector<std::string>& names) noexcept;

// A result written under a temporary name in the same folder and renamed into place when it is
// whole; the temporary file goes if the result is never published.
class PendingFile {
 public:
  // Creates the temporary file new (never through a link), empty; by default under
  // temp_name(final_name).
  explicit PendingFile(std::string final_name, std::string temp = {});
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  const std::string& temp() const { return temp_; }
  const std::string& name() const { return final_; }
  // Renames the temporary file to its name, which must still be free.
  void publish();

 private:
  std::string final_, temp_;
  bool published_ = false;
};

// Renames a whole result into place, never over a file of that name (GisError then).
void put_in_place(const std::string& from, const std::string& to);

// The temporary name of a result: hidden, and not one GDAL or QGIS would take for a map.
std::string temp_name(const std::string& final_name);

}  // namespace morlan::gis
