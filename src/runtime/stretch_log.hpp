// Stretches: what a first reading of a work file learnt, so that a later reading of the same
// bytes takes it instead of reading the text again.
//
// A stretch is a run of whole records of a text file as batched input (or a take_lines
// reader) found it: its length, a digest of its bytes and the number of records it held. The
// first reader logs its stretches in order and keeps the values of their records; the
// records of a known stretch are "kept". A later reader whose next bytes prove the same as a
// known stretch's moves past them and uses the kept values: those records are "taken".
// Records of a stretch that is not known (read field by field) are read from the text again.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/text_input.hpp"

namespace morlan {

struct Stretch {
  std::uint64_t bytes = 0;
  std::uint64_t digest = 0;
  std::size_t records = 0;
  bool known = false;  // false: read field by field; no digest, the text is read again
};

// A digest of bytes, for telling whether a stretch is unchanged (not against tampering).
std::uint64_t digest_of(const char* p, std::size_t n);
// The known stretch of the records lying in [p, e).
Stretch known_stretch(const char* p, const char* e, std::size_t records);
// Appends s to the log; stretches that are not known merge with one before them.
void append_stretch(std::vector<Stretch>& log, const Stretch& s);

// Where a later reading of a file stands against the stretches an earlier reading logged.
class StretchReplay {
 public:
  // trusted: the file is known to be as it was when the stretches were logged, so the kept
  // values are taken without reading the stretches' bytes again.
  explicit StretchReplay(const std::vector<Stretch>* log, bool trusted = false)
      : log_(log), trusted_(trusted) {}
  // The next at most room records, as repeated in.records would read them: fill(from, n)
  // puts the kept values of records from .. from + n of the earlier reading into the caller's
  // place, where whole stretches' bytes prove the same; read(want) reads want records from
  // the text otherwise and returns how many it got. Returns the number of records.
  template <class Fill, class Read>
  std::size_t next(TextInput& in, std::size_t room, Fill fill, Read read);
  std::size_t taken() const { return taken_; }  // records that came from the earlier reading

 private:
  const std::vector<Stretch>* log_;
  bool trusted_;
  std::size_t next_ = 0;    // the stretch the position is in
  std::size_t within_ = 0;  // records of it read from the text
  std::size_t record_ = 0;  // records so far
  std::size_t taken_ = 0;
};

template <class Fill, class Read>
std::size_t StretchReplay::next(TextInput& in, std::size_t room, Fill fill, Read read) {
  if (log_ == nullptr || next_ >= log_->size()) return read(room);
  const std::vector<Stretch>& all = *log_;
  if (within_ == 0) {
    // Whole known stretches that the room holds, taken where their bytes are the same.
    std::size_t fit = 0, held = 0;
    std::uint64_t bytes = 0;
    while (next_ + fit < all.size() && all[next_ + fit].known &&
           held + all[next_ + fit].records <= room) {
      bytes += all[next_ + fit].bytes;
      held += all[next_ + fit++].records;
    }
    if (trusted_ && fit > 0) {
      in.rewind_to(in.position() + bytes);  // read from there only when asked
      fill(record_, held);
      next_ += fit;
      record_ += held;
      taken_ += held;
      return held;
    }
    if (const std::size_t k =
            trusted_ ? 0 : in.take_stretches(std::span(all).subspan(next_, fit))) {
      std::size_t n = 0;
      for (std::size_t i = 0; i < k; ++i) n += all[next_ + i].records;
      fill(record_, n);
      next_ += k;
      record_ += n;
      taken_ += n;
      return n;
    }
  }
  // From the text: no further than the stretch's end, so that the next one starts where it
  // did. A file that reads otherwise is read from the text to its end.
  const Stretch& s = all[next_];
  const std::size_t want = std::min(room, s.records - within_);
  const std::size_t n = read(want);
  if (n < want) {
    log_ = nullptr;
    return n;
  }
  within_ += n;
  record_ += n;
  if (within_ == s.records) {
    ++next_;
    within_ = 0;
  }
  return n;
}

}  // namespace morlan
