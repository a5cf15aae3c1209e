/*
 * Claims, checks and publishes output names, so that a name never shows half a result. NameLock
 * holds a locked file per base name, and check_new_files only looks and creates nothing.
 * PendingFile makes an empty temporary file that publish moves into place or the destructor
 * deletes. Relative names resolve against the current folder, which must not change while either
 * object lives.
 */
#include "gis/output_folder.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "gis/geo.hpp"

namespace morlan::gis {
namespace {

// lstat looks at the link itself, so a link to nothing still counts as taken.
bool exists_in_any_form(const std::string& name) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0;
}

std::string lock_name(const std::string& name) { return "." + name + ".lock"; }

}  // namespace

// Only the last part changes, so the rename stays in one folder: out/map.tif becomes
// out/.map.tif.part, six bytes longer.
std::string temp_name(const std::string& final_name) {
  const std::size_t slash = final_name.rfind('/');
  const std::size_t at = slash == std::string::npos ? 0 : slash + 1;
  return final_name.substr(0, at) + "." + final_name.substr(at) + ".part";
}

NameLock::NameLock(const std::string& name) : path_(lock_name(name)) {
  // The lock is the open file's, so a run that dies leaves no lock behind; the file is taken
  // again if it was removed between its opening and its locking.
  for (;;) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      if (errno == ENAMETOOLONG)
        throw GisError(name, "the name is too long for a file name of this folder");
      throw GisError(path_, std::string("cannot lock the name: ") + std::strerror(errno));
    }
    // LOCK_NB refuses at once instead of waiting. The destructor does not run after a throw here,
    // so the descriptor is closed by hand.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd_);
      fd_ = -1;
      throw GisError(name, "another morlan-gis command is writing the files of this name here; "
                           "wait for it or choose another --name");
    }
    struct stat held {}, now {};
    // If the former holder unlinked the file after our open, our lock is on a nameless file and
    // another command could lock a new one. Equal inode and device show that path_ still names
    // ours.
    if (::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &now) == 0 &&
        held.st_ino == now.st_ino && held.st_dev == now.st_dev)
      return;
    ::close(fd_);
  }
}

NameLock::~NameLock() {
  // Unlink comes before close: after the release another command could lock this file, and would
  // then lose its name.
  if (fd_ >= 0) {
    ::unlink(path_.c_str());
    ::close(fd_);
  }
}

void check_new_files(const std::vector<std::string>& results,
                     const std::vector<std::string>& leftovers) {
  for (const std::string& n : leftovers) {
    if (exists_in_any_form(n))
      throw GisError(n, "a work file left by a run that did not finish; remove it and run again");
  }
  for (const std::string& n : results) {
    const std::filesystem::path temp = temp_name(n);
    const std::filesystem::path folder = temp.has_parent_path() ? temp.parent_path() : ".";
    const long most = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    // With a limit of 255 bytes, a result name of 249 passes and one of 250 is refused. pathconf
    // gives -1 for no limit, which skips the test.
    if (most > 0 && temp.filename().string().size() > static_cast<std::size_t>(most))
      throw GisError(n, "the name is too long for this folder's file system (at most " +
                            std::to_string(most - 6) + " bytes); choose a shorter --name");
    if (exists_in_any_form(n))
      throw GisError(n, "the file exists already; remove it or choose another --name");
    if (exists_in_any_form(temp))
      throw GisError(temp, "left by a run that did not finish; remove it and run again");
  }
}

void remove_files(const std::vector<std::string>& names) noexcept {
  for (const std::string& n : names) {
    struct stat st {};
    if (::lstat(n.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(n.c_str());
  }
}

// final_ is declared before temp_ and so initialised first; temp_name must read final_, because
// final_name is already moved from.
PendingFile::PendingFile(std::string final_name, std::string temp)
    : final_(std::move(final_name)), temp_(temp.empty() ? temp_name(final_) : std::move(temp)) {
  const int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw GisError(temp_, std::string("cannot create the file: ") + std::strerror(errno));
  ::close(fd);
}

PendingFile::~PendingFile() {
  if (!published_) ::unlink(temp_.c_str());
}

void PendingFile::publish() {
  // If this throws, published_ stays false and the destructor removes the temporary file.
  put_in_place(temp_, final_);
  published_ = true;
}

void put_in_place(const std::string& from, const std::string& to) {
  // Never over a file that appeared meanwhile: a result name only ever holds a whole file of
  // this run.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  const int err = errno;
  if (err == EEXIST) throw GisError(to, "the file appeared while it was written; kept as it is");
  if (err != EINVAL && err != ENOSYS)
    throw GisError(to, std::string("cannot put the file in place: ") + std::strerror(err));
  // A file system without renameat2's flag: a hard link refuses an existing name as well.
  if (::link(from.c_str(), to.c_str()) != 0)
    throw GisError(to, std::string("cannot put the file in place: ") + std::strerror(errno));
  ::unlink(from.c_str());
}

}  // namespace morlan::gis
