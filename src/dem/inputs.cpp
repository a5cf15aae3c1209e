/*
 * Turns the given paths into a flat list of elevation sheets and later streams any one of them to
 * a sink. Folders are walked and zips are listed entry by entry; a zip inside a zip is copied to
 * the scratch folder and listed in turn. Listing only notes where a sheet lies, and read_input
 * opens it again when its bytes are wanted, so the Inputs object must live until the reading is
 * done, as its destructor removes the copies. Sizes are tested against limits both when listing
 * and while inflating, and failures are thrown as FileError with the place they concern.
 */
#include "dem/inputs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "maps/read_back.hpp"

namespace morlan::dem {
namespace fs = std::filesystem;

namespace {

// A zip found by add_path has depth 1, so a zip inside one of depth 4 is refused.
constexpr int deepest_nesting = 4;  // zips inside zips
// 256 KiB, the most that a sink gets in one call.
constexpr std::size_t piece_bytes = 1 << 18;

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the cast of a possibly signed
  // char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool ends_with(const std::string& s, const char* tail) {
  const std::size_t n = std::strlen(tail);
  // The length is tested first, since s.size() - n would wrap for a shorter text.
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The last part of an entry's name, for telling its kind.
std::string base_of(const std::string& name) {
  // Entry names may use either slash: "A/B\FG.XML" gives "fg.xml". Folder names play no part in
  // telling the kind.
  const std::size_t slash = name.find_last_of("/\\");
  return lower(slash == std::string::npos ? name : name.substr(slash + 1));
}

enum class Kind { sheet, zip, other };

Kind kind_by_name(const std::string& name) {
  const std::string base = base_of(name);
  // Tested before the endings, so that "meta.xml" is not taken for a sheet.
  if (base.find("meta") != std::string::npos) return Kind::other;
  if (ends_with(base, ".xml")) return Kind::sheet;
  if (ends_with(base, ".zip")) return Kind::zip;
  return Kind::other;
}

struct ZipCloser {
  // Closes the archive without writing anything back.
  void operator()(zip_t* z) const { zip_discard(z); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFile = std::unique_ptr<zip_file_t, FileCloser>;

Zip open_zip(const fs::path& file, const std::string& where) {
  int code = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!z) {
    // zip_open gives only a number here, so an error object is set up to turn it into words. The
    // words are copied before zip_error_fini releases them.
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    const std::string why = zip_error_strerror(&e);
    zip_error_fini(&e);
    throw FileError(where, "not a readable zip: " + why);
  }
  return Zip(z);
}

std::string entry_where(const std::string& zip_where, const std::string& name) {
  return zip_where + ", entry " + name;
}

// Rounds down to whole MiB.
std::string mib(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// Streams one entry, checked against the limit and its declared size.
void read_entry(zip_t* z, std::int64_t index, const std::string& where, std::uint64_t limit,
                const std::function<bool(const char*, std::size_t)>& sink) {
  // The valid bits say which fields libzip filled in, so each is tested before its field is used.
  zip_stat_t st;
  if (zip_stat_index(z, static_cast<zip_uint64_t>(index), 0, &st) != 0)
    throw FileError(where, std::string("cannot read the entry: ") + zip_strerror(z));
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    throw FileError(where, "the entry is encrypted");
  // Refuses by the declared size before anything is inflated.
  if ((st.valid & ZIP_STAT_SIZE) && st.size > limit)
    throw FileError(where, "the entry declares " + std::to_string(st.size) +
                               " bytes, more than any elevation file (" + mib(limit) +
                               "): refused as a zip bomb");
  ZipFile f(zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0));
  if (!f) throw FileError(where, std::string("cannot read the entry: ") + zip_strerror(z));
  std::vector<char> buf(piece_bytes);
  std::uint64_t total = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
    if (n < 0) throw FileError(where, std::string("damaged entry: ") + zip_file_strerror(f.get()));
    if (n == 0) break;
    // The declared size may be absent or wrong, so the bytes that really come out are counted too.
    // The piece that passes the limit is not handed on.
    total += static_cast<std::uint64_t>(n);
    if (total > limit)
      throw FileError(where, "the entry inflates past " + mib(limit) +
                                 ", more than any elevation file: refused as a zip bomb");
    // A sink that returns false has seen enough. The size comparison below is then skipped,
    // because total covers only part of the entry.
    if (!sink(buf.data(), static_cast<std::size_t>(n))) return;
  }
  if ((st.valid & ZIP_STAT_SIZE) && total != st.size)
    throw FileError(where, "damaged entry: " + std::to_string(total) + " bytes where it declares " +
                               std::to_string(st.size));
}

bool looks_like_zip(const fs::path& file) {
  char head[4] = {};
  // O_NONBLOCK keeps the open from waiting if the path is a pipe. A file that cannot be opened or
  // has fewer than four bytes is simply no zip.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  return n == 4 && std::memcmp(head, "PK\x03\x04", 4) == 0;
}

}  // namespace

Inputs::Inputs(const std::vector<std::string>& paths, const fs::path& scratch,
               const std::function<void(const std::string&)>& note)
    : scratch_(scratch), note_(note) {
  // The destructor does not run for an object whose constructor throws, so the scratch folder is
  // removed here before the error goes on.
  try {
    for (const std::string& p : paths) add_path(p, true);
  } catch (...) {
    std::error_code ec;
    if (scratch_made_) fs::remove_all(scratch_, ec);
    throw;
  }
}

Inputs::~Inputs() {
  std::error_code ec;
  if (scratch_made_) fs::remove_all(scratch_, ec);
}

// The flag named marks a path the caller gave, in contrast to one found in a folder. A named path
// must be usable or it throws, while a found one of the wrong type is passed over with a note.
void Inputs::add_path(const fs::path& path, bool named) {
  const std::string where = path.string();
  std::error_code ec;
  // status follows links, so a named link counts as what it points to; symlink_status shows a
  // found link as a link.
  const fs::file_status st = named ? fs::status(path, ec) : fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) throw FileError(where, "no such file or folder");
  if (fs::is_symlink(st)) {
    // Inside a folder only what is there: a link may lead anywhere.
    note_("passing over " + where + ": a link");
    return;
  }
  if (fs::is_directory(st)) {
    std::vector<fs::path> names;
    // A failing step sets ec and ends the loop, so the error is tested once after it.
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path());
    if (ec) throw FileError(where, "cannot read the folder: " + ec.message());
    // The order of a directory listing is not fixed; sorting makes the list the same on each run.
    std::sort(names.begin(), names.end());
    for (const fs::path& n : names) add_path(n, false);
    return;
  }
  if (!fs::is_regular_file(st)) {
    if (named) throw FileError(where, "not a regular file");
    note_("passing over " + where + ": not a regular file");
    return;
  }
  const Kind kind = kind_by_name(path.filename().string());
  // The zip test comes first, so a named "x.xml" that starts with the zip signature is opened as a
  // zip. Files found in a folder go by their name alone.
  if (kind == Kind::zip || (named && looks_like_zip(path))) {
    add_zip(path, where, 1);
  } else if (kind == Kind::sheet || named) {
    // A file named on the command line is meant to be read, whatever its name.
    list_.push_back({where, path, -1});
  } else {
    note_("passing over " + where + ": not an elevation file");
  }
}

// Adds the sheets of one zip in entry order, with the sheets of an inner zip at the place where
// that zip stands. The where text grows with each level: "a.zip, entry b.zip, entry c.xml".
void Inputs::add_zip(const fs::path& file, const std::string& where, int depth) {
  const Zip z = open_zip(file, where);
  const zip_int64_t entries = zip_get_num_entries(z.get(), 0);
  std::size_t passed = 0;
  for (zip_int64_t i = 0; i < entries; ++i) {
    const char* raw = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (!raw) throw FileError(where, std::string("damaged zip: ") + zip_strerror(z.get()));
    const std::string name = raw;
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) continue;  // a folder
    const std::string at = entry_where(where, name);
    const Kind kind = kind_by_name(name);
    if (kind == Kind::other) {
      ++passed;
      continue;
    }
    zip_stat_t st;
    if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0)
      throw FileError(at, std::string("cannot read the entry: ") + zip_strerror(z.get()));
    const std::uint64_t limit = kind == Kind::sheet ? largest_sheet_bytes : largest_inner_zip_bytes;
    // The same test as in read_entry, made here so that an oversized sheet is refused when it is
    // listed and not only when it is read.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > limit)
      throw FileError(at, "the entry declares " + std::to_string(st.size) +
                              " bytes, more than any " +
                              (kind == Kind::sheet ? "elevation file" : "download") + " (" +
                              mib(limit) + "): refused as a zip bomb");
    if (kind == Kind::sheet) {
      // Keeps the zip's path and the entry's index, by which read_input finds the sheet again, so
      // the zip must not change in between.
      list_.push_back({at, file, i});
      continue;
    }
    if (depth >= deepest_nesting) throw FileError(at, "zips nested more than " + std::to_string(deepest_nesting) + " deep");
    // Copied out under a name of our own, to be opened as a zip.
    std::error_code ec;
    // The folder is made for the first inner zip only; without one, nothing is created or removed.
    if (!scratch_made_) {
      fs::create_directories(scratch_, ec);
      if (ec) throw FileError(scratch_.string(), "cannot create the folder: " + ec.message());
      scratch_made_ = true;
    }
    // The counter belongs to the object, so names stay distinct across all zips and levels, and no
    // part of an entry's name reaches the path.
    const fs::path copy = scratch_ / ("inner-" + std::to_string(inner_zips_++) + ".zip");
    // O_EXCL makes the open fail if the name already exists, so no other file is overwritten.
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw FileError(copy.string(), std::string("cannot create: ") + std::strerror(errno));
    // fd has no owner that closes it, so it is closed here when reading or writing throws, and
    // after success below.
    try {
      read_entry(z.get(), i, at, largest_inner_zip_bytes, [&](const char* data, std::size_t n) {
        while (n > 0) {
          const ssize_t w = ::write(fd, data, n);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) throw FileError(copy.string(), std::string("cannot write: ") + std::strerror(errno));
          data += w;
          n -= static_cast<std::size_t>(w);
        }
        return true;
      });
    } catch (...) {
      ::close(fd);
      throw;
    }
    // A delayed write error may show only at close, and the copy must be complete before it is
    // opened as a zip. It stays on disk, since list entries may point into it.
    if (::close(fd) != 0) throw FileError(copy.string(), std::string("cannot write: ") + std::strerror(errno));
    add_zip(copy, at, depth + 1);
  }
  if (passed > 0)
    note_("passing over " + std::to_string(passed) + (passed == 1 ? " entry" : " entries") + " of " +
          where + " that " + (passed == 1 ? "is not an elevation file" : "are not elevation files") +
          " (metadata and others)");
}

// An entry index of 0 or more means a sheet inside the zip at input.file; -1 means that the file
// itself is the sheet. The sink may stop early by returning false, which is not an error.
void read_input(const Input& input, const std::function<bool(const char*, std::size_t)>& sink) {
  if (input.entry >= 0) {
    const Zip z = open_zip(input.file, input.where);
    read_entry(z.get(), input.entry, input.where, largest_sheet_bytes, sink);
    return;
  }
  const int fd = ::open(input.file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw FileError(input.where, std::string("cannot open: ") + std::strerror(errno));
  // Closes the descriptor on every way out, also when the sink throws.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // Asks the open descriptor, not the path, so the file tested is the one that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw FileError(input.where, "not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > largest_sheet_bytes)
    throw FileError(input.where, std::to_string(st.st_size) + " bytes, more than any elevation file (" +
                                     mib(largest_sheet_bytes) + ")");
  std::vector<char> buf(piece_bytes);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(input.where, std::string("cannot read: ") + std::strerror(errno));
    if (n == 0) return;
    if (!sink(buf.data(), static_cast<std::size_t>(n))) return;
  }
}

}  // namespace morlan::dem
