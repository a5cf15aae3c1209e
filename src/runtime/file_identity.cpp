#include "runtime/file_identity.hpp"

#include <sys/stat.h>

namespace morlan {

FileIdentity identity_of(int fd) {
  struct stat st {};
  FileIdentity id;
  if (::fstat(fd, &st) != 0) return id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.mtime_s = st.st_mtim.tv_sec;
  id.mtime_ns = st.st_mtim.tv_nsec;
  id.ctime_s = st.st_ctim.tv_sec;
  id.ctime_ns = st.st_ctim.tv_nsec;
  // Whole seconds on both times: a file system that keeps no finer times, where a change
  // within the same second would go unseen.
  id.known = id.mtime_ns != 0 || id.ctime_ns != 0;
  return id;
}

}  // namespace morlan
