// Which file, and in what state, as fstat tells it: two equal identities are the same file
// with nothing written to it, and nothing of it changed, between them. Only file systems whose
// times count finer than seconds tell that; on others no identity is known.
#pragma once

#include <cstdint>

namespace morlan {

struct FileIdentity {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  bool known = false;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of an open file; not known when fstat fails.
FileIdentity identity_of(int fd);

// Both known and the same: the file has not changed from one to the other.
inline bool unchanged(const FileIdentity& a, const FileIdentity& b) {
  return a.known && b.known && a == b;
}

}  // namespace morlan
