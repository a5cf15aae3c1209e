#include "runtime/batched_input.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>

#include "runtime/parallel.hpp"
#include "runtime/plain_scan.hpp"

namespace morlan {
namespace {

// Batched input reads stretches this long and splits them over the workers.
constexpr std::size_t kBatchBuffer = std::size_t{8} << 20;
// A record of the plain shape must show itself within this many records, read on the
// calling thread, before a stretch is split over the workers.
constexpr std::size_t kProbeRecords = 256;
// The smallest piece of a stretch worth a thread of its own.
constexpr std::size_t kMinPiece = std::size_t{64} << 10;
// Fewer unread bytes than this (and the buffer half read) and the buffer is topped up.
constexpr std::size_t kRefillBelow = std::size_t{1} << 20;
// Lines of a stretch split over the workers: fewer and the calling thread sweeps them alone.
constexpr std::size_t kMinSplitLines = 16384;
constexpr std::size_t kSplitPiece = std::size_t{256} << 10;

// [p, e) cut into pieces pieces at line starts: cut[0] = p, cut[pieces] = e (which follows
// a LF).
std::vector<const char*> line_cuts(const char* p, const char* e, std::size_t pieces) {
  std::vector<const char*> cut(pieces + 1);
  cut[0] = p;
  cut[pieces] = e;
  const auto bytes = static_cast<std::size_t>(e - p);
  for (std::size_t i = 1; i < pieces; ++i) {
    const char* at = p + bytes * i / pieces;
    cut[i] = at <= cut[i - 1] ? cut[i - 1] : plain::after_line_feed(at - 1, e);
  }
  return cut;
}

template <class T>
T read_field(TextInput& in);
template <>
double read_field<double>(TextInput& in) {
  return in.field_double();
}
template <>
std::int16_t read_field<std::int16_t>(TextInput& in) {
  return in.field_int16();
}

std::size_t plain_records(const char*& pos, const char* e, double* out, std::size_t k,
                          std::size_t room, std::size_t unused) {
  return plain::plain_records(pos, e, out, k, room, unused);
}
std::size_t plain_records(const char*& pos, const char* e, std::int16_t* out, std::size_t k,
                          std::size_t room, std::size_t) {
  return plain::plain_records(pos, e, out, k, room);
}

}  // namespace

// ---- The channel's batched reads ----

void TextInput::FreeBatched::operator()(BatchedInput* b) const noexcept { delete b; }

BatchedInput& TextInput::batched() {
  if (!batched_) batched_.reset(new BatchedInput(*this));
  return *batched_;
}

std::size_t TextInput::records(std::span<double> out, std::size_t fields_per_record,
                               std::size_t unused_fields) {
  return batched().records(out, fields_per_record, unused_fields);
}

std::size_t TextInput::records(std::span<std::int16_t> out, std::size_t fields_per_record) {
  return batched().records(out, fields_per_record, 0);
}

std::size_t TextInput::lines(std::vector<std::string_view>& out, std::size_t max) {
  return batched().lines(out, max);
}

std::size_t TextInput::take_lines(LineTaker take) { return batched().take_lines(take); }

void TextInput::log_stretches(std::vector<Stretch>* log) { batched().log_to(log); }

bool TextInput::logging() const { return batched_ && batched_->logging(); }

void TextInput::log_taken(const Stretch& s) { batched().log(s); }

std::size_t TextInput::take_stretches(std::span<const Stretch> known) {
  return batched().take_stretches(known);
}

// ---- BatchedInput ----

void BatchedInput::grow_buffer() { in_.widen_buffer(kBatchBuffer); }

// Topped up when what is left holds no line end or is little, moving no more than half of
// the buffer, so the bytes moved never outweigh the bytes gained.
void BatchedInput::top_up_lines() {
  TextInput& in = in_;
  const std::size_t left = in.unread();
  if (!in.buffer_reaches_end() &&
      (left == 0 ||
       (left <= in.capacity() / 2 && (left < kRefillBelow || in.lines_end() <= in.cursor())))) {
    in.refill();
  }
}

std::size_t BatchedInput::take_stretches(std::span<const Stretch> known) {
  TextInput& in = in_;
  in.require_open();
  if (known.empty() || !known[0].known) return 0;
  grow_buffer();
  // Topped up as batched input tops it up, and whenever the next stretch is not all in.
  const std::size_t left = in.unread();
  if (!in.buffer_reaches_end() &&
      (known[0].bytes > left || (left <= in.capacity() / 2 && left < kRefillBelow)))
    in.refill();
  if (known[0].bytes > in.unread()) return 0;
  // The known stretches that lie in the buffer, their digests worked out side by side.
  std::vector<std::uint64_t> at(1, in.cursor());
  for (const Stretch& s : known) {
    if (!s.known || s.bytes > in.buffered() - at.back()) break;
    at.push_back(at.back() + s.bytes);
  }
  const std::size_t m = at.size() - 1;
  std::vector<char> same(m, 0);
  parallel_pieces(m, 4, [&](unsigned, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      same[i] = digest_of(in.buffer() + at[i], at[i + 1] - at[i]) == known[i].digest;
  });
  std::size_t k = 0;
  while (k < m && same[k]) ++k;
  in.set_cursor(at[k]);
  return k;
}

std::size_t BatchedInput::take_lines(LineTaker take) {
  TextInput& in = in_;
  in.require_open();
  grow_buffer();
  top_up_lines();
  const std::size_t lines = in.lines_end();
  if (lines <= in.cursor()) return 0;
  const std::size_t n = take(in.buffer() + in.cursor(), in.buffer() + lines);
  in.set_cursor(in.cursor() + n);
  return n;
}

template <class T>
std::size_t BatchedInput::records(std::span<T> out, std::size_t fields_per_record,
                                  std::size_t unused) {
  TextInput& in = in_;
  unused_ = unused;
  struct Reset {
    std::size_t& u;
    ~Reset() { u = 0; }
  } reset{unused_};
  const std::size_t k = fields_per_record == 0 ? 1 : fields_per_record;
  const std::size_t max = out.size() / k;
  std::size_t n = 0;
  if (max > 0 && !in.eof()) grow_buffer();
  while (n < max && !in.eof()) {
    const std::size_t got = plain_batch(out.data() + n * k, k, max - n);
    n += got;
    if (got > 0) continue;
    // Not of the plain shape: the record is read as field input reads it.
    const std::uint64_t start = in.position();
    try {
      for (std::size_t j = 0; j < k; ++j) out[n * k + j] = read_field<T>(in);
      log({in.position() - start, 0, 1, false});
    } catch (...) {
      // The position is left where field input leaves it, as the loop would leave it.
      if (n == 0) throw;
      // The good records first: the next call reads this record again and raises the error.
      in.rewind_to(start);
      break;
    }
    ++n;
  }
  return n;
}

template std::size_t BatchedInput::records(std::span<double>, std::size_t, std::size_t);
template std::size_t BatchedInput::records(std::span<std::int16_t>, std::size_t, std::size_t);

template <class T>
std::size_t BatchedInput::plain_batch(T* out, std::size_t k, std::size_t room) {
  TextInput& in = in_;
  top_up_lines();
  const std::size_t lines = in.lines_end();
  if (lines <= in.cursor()) return 0;
  const char* const b = in.buffer();
  const char* const first = b + in.cursor();
  const char* const end = b + lines;
  const char* p = first;
  const std::size_t probe = std::min(room, kProbeRecords);
  std::size_t got = plain_records(p, end, out, k, probe, unused_);
  if (log_ && got > 0) log(known_stretch(first, p, got));
  if (got < probe || got == room || p == end) {
    in.set_cursor(static_cast<std::size_t>(p - b));
    return got;
  }

  // The stretch for the workers: what the room needs (judged by the records so far) and no
  // more than the span that went well last time, ending at a line start.
  if (span_ == 0) span_ = kBatchBuffer;
  const std::size_t per_record = static_cast<std::size_t>(p - first) / got + 1;
  const std::size_t rest = room - got;
  const std::size_t need = rest > kBatchBuffer ? kBatchBuffer : rest * per_record * 5 / 4 + 4096;
  const std::size_t len = std::min({static_cast<std::size_t>(end - p), span_, need});
  const char* const stop = p + len < end ? plain::after_line_feed(p + len - 1, end) : end;
  bool whole;
  got += split_records(p, stop, out + got * k, k, room - got, whole);
  // A stretch cut short wasted the pieces after it: try a shorter one next time.
  span_ = whole ? std::min(span_ * 2, kBatchBuffer) : std::max(span_ / 4, kMinPiece);
  in.set_cursor(static_cast<std::size_t>(p - b));
  return got;
}

template <class T>
std::size_t BatchedInput::split_records(const char*& p, const char* stop, T* out, std::size_t k,
                                        std::size_t room, bool& whole) {
  const std::size_t threads = worker_count();
  const std::size_t pieces =
      std::min<std::size_t>(4 * threads, static_cast<std::size_t>(stop - p) / kMinPiece);
  if (threads <= 1 || pieces <= 1) {
    const char* const from = p;
    const std::size_t got = plain_records(p, stop, out, k, room, unused_);
    if (log_ && got > 0) log(known_stretch(from, p, got));
    whole = p == stop || got == room;
    return got;
  }
  // Pieces cut at line starts; each record of the plain shape is one line, so a piece's
  // records go to the slice of out after the lines of the pieces before it. The lines are
  // counted first, by the same threads, which wait for the last count before parsing.
  std::vector<const char*> cut = line_cuts(p, stop, pieces);
  std::vector<std::size_t> count(pieces), slot(pieces), done(pieces);
  std::vector<std::uint64_t> digests(log_ ? pieces : 0);
  std::vector<const char*> reached(pieces);
  std::size_t used = pieces;
  // Slots in out from the counts; the room may end inside a piece, which is cut there.
  auto place = [&] {
    std::size_t lines_so_far = 0;
    for (std::size_t i = 0; i < pieces; ++i) {
      slot[i] = lines_so_far;
      const std::size_t space = room - slot[i];
      if (count[i] >= space) {
        const char* q = cut[i];
        for (std::size_t j = 0; j < space; ++j) q = plain::after_line_feed(q, cut[i + 1]);
        cut[i + 1] = q;
        count[i] = space;
        used = i + 1;
        return;
      }
      lines_so_far += count[i];
    }
  };
  std::atomic<std::size_t> next_count{0}, counted{0}, next_parse{0};
  std::mutex m;
  std::condition_variable placed_cv;
  bool placed = false;
  parallel_pieces(std::min(threads, pieces), 1, [&](unsigned, std::size_t, std::size_t) {
    for (std::size_t i; (i = next_count.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
      count[i] = plain::count_line_feeds(cut[i], cut[i + 1]);
      if (counted.fetch_add(1, std::memory_order_acq_rel) + 1 == pieces) {
        place();
        const std::lock_guard<std::mutex> lock(m);
        placed = true;
        placed_cv.notify_all();
      }
    }
    // A barrier inside pool tasks, which may run one after another on the same thread or
    // not start at all before others finish. It cannot deadlock only because every task
    // first claims counting work until none is left: the counts are all made by tasks that
    // are running, and the one that makes the last lets the others on. A task started late
    // finds the counts made and passes at once. Counting that went to fixed tasks instead
    // would wait for a task that may never start while this one blocks its thread.
    {
      std::unique_lock<std::mutex> lock(m);
      placed_cv.wait(lock, [&] { return placed; });
    }
    for (std::size_t i; (i = next_parse.fetch_add(1, std::memory_order_relaxed)) < used;) {
      const char* q = cut[i];
      done[i] = plain_records(q, cut[i + 1], out + slot[i] * k, k, count[i], unused_);
      reached[i] = q;
      if (!digests.empty()) digests[i] = digest_of(cut[i], static_cast<std::size_t>(q - cut[i]));
    }
  });
  // Pieces count only while each ended exactly where the next begins.
  std::size_t got = 0;
  whole = true;
  for (std::size_t i = 0; i < used; ++i) {
    got += done[i];
    p = reached[i];
    if (done[i] > 0)
      log({static_cast<std::uint64_t>(reached[i] - cut[i]), digests.empty() ? 0 : digests[i],
           done[i], true});
    if (reached[i] != cut[i + 1] || done[i] != count[i]) {
      whole = false;
      break;
    }
  }
  return got;
}

// The sweep of lines(), for a long stretch: [p, e) is cut after line feeds into pieces whose
// lines the workers take, in order, up to the first line that is not of the CR LF shape. At
// most max lines; every line taken starts before the file's last byte, so that the end-of-file
// test before it is false. Returns the position after the last line taken.
const char* BatchedInput::split_lines(const char* p, const char* e, std::size_t max,
                                      std::vector<std::string_view>& out) {
  TextInput& in = in_;
  const char* const b = in.buffer();
  // Lines that start at or after the file's last byte are left to the single sweep.
  const std::uint64_t room = in.length() - in.buffer_offset();
  if (room < 2) return p;
  if (static_cast<std::uint64_t>(e - b) + 1 >= room) e = b + (room - 2);
  if (e <= p) return p;
  const void* lf = ::memrchr(p, '\n', static_cast<std::size_t>(e - p));
  if (lf == nullptr) return p;
  e = static_cast<const char*>(lf) + 1;
  const auto bytes = static_cast<std::size_t>(e - p);
  const std::size_t pieces = std::min<std::size_t>(4 * worker_count(), bytes / kSplitPiece);
  if (pieces <= 1) return p;
  const std::vector<const char*> cut = line_cuts(p, e, pieces);
  std::vector<const char*> reached(pieces);
  if (piece_lines_.size() < pieces) piece_lines_.resize(pieces);
  parallel_pieces(pieces, 1, [&](unsigned, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      piece_lines_[i].clear();
      reached[i] = plain::crlf_lines(cut[i], cut[i + 1], TextInput::kMaxItem, piece_lines_[i]);
    }
  });
  // Pieces count while each ended where the next begins; the first short one counts up to
  // where it stopped, which is a line start.
  const std::size_t before = out.size();
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t take = std::min(piece_lines_[i].size(), max - (out.size() - before));
    out.insert(out.end(), piece_lines_[i].begin(), piece_lines_[i].begin() + take);
    if (take < piece_lines_[i].size()) {
      const std::string_view last = out.back();
      return last.data() + last.size() + 2;
    }
    p = reached[i];
    if (reached[i] != cut[i + 1]) break;
  }
  return p;
}

std::size_t BatchedInput::lines(std::vector<std::string_view>& out, std::size_t max) {
  TextInput& in = in_;
  out.clear();
  // Long batches get the large buffer, whose lines are split over the workers.
  if (max > kMinSplitLines && !in.eof()) grow_buffer();
  std::size_t copies = 0;
  bool views_here = false;  // views point into the buffer
  // The line from the position, when it ends in the buffer with a CR and holds no NUL.
  auto view = [&] {
    const char* b = in.buffer();
    const char* p = b + in.cursor();
    const char* e = b + in.buffered();
    const char* stop = plain::find_cr_or_nul(p, e);
    if (stop == e || *stop != '\r' || static_cast<std::size_t>(stop - p) > TextInput::kMaxItem)
      return false;
    const bool last = stop + 1 == e;
    if (last && !in.buffer_reaches_end()) return false;  // a LF may follow
    out.emplace_back(p, static_cast<std::size_t>(stop - p));
    in.set_cursor(static_cast<std::size_t>(stop + 1 - b));
    if (!last && stop[1] == '\n') in.set_cursor(in.cursor() + 1);
    views_here = true;
    return true;
  };
  // The line ends in the buffer (or the file does): line() reads no further than the buffer.
  auto in_buffer = [&] {
    const char* e = in.buffer() + in.buffered();
    const void* cr = std::memchr(in.buffer() + in.cursor(), '\r', in.unread());
    return (cr != nullptr && static_cast<const char*>(cr) + 1 < e) || in.buffer_reaches_end();
  };
  std::size_t n = 0;
  for (; n < max; ++n) {
    // The views hold the buffer until the next call: a batch ends where the buffer's lines
    // do. (The end-of-file test may read the last byte into the buffer.)
    if (views_here && in.unread() == 0 && !in.buffer_reaches_end()) break;
    in.require_open();
    if (in.position() >= in.length() || (in.length() - in.position() == 1 && in.eof())) break;
    if (view()) {
      // Then the lines that end in the buffer before its last byte, with at least two bytes
      // of the file after them (so that the file is not at its end), in one sweep.
      const char* b = in.buffer();
      const char* p = b + in.cursor();
      const char* const last = b + in.buffered() - 1;
      if (max - n > kMinSplitLines) {
        p = split_lines(p, last, max - n - 1, out);
        n = out.size() - 1;  // the line of view() is counted when the loop goes on
      }
      while (n + 1 < max && p < last &&
             in.buffer_offset() + static_cast<std::size_t>(p - b) + 1 < in.length()) {
        const char* stop = plain::find_cr_or_nul(p, last);
        if (stop == last || *stop != '\r' ||
            static_cast<std::size_t>(stop - p) > TextInput::kMaxItem)
          break;
        out.emplace_back(p, static_cast<std::size_t>(stop - p));
        p = stop + 1;
        if (*p == '\n') ++p;
        ++n;
      }
      in.set_cursor(static_cast<std::size_t>(p - b));
      continue;
    }
    if (!in_buffer()) {
      // The line runs past the end of the buffer: the next call brings the rest of it in.
      if (views_here) break;
      in.refill();
      if (view()) continue;
    }
    // NULs, an overlong line, the last line: as line() reads them. Only a line longer than
    // the buffer makes line() read more, and then no view points into the buffer.
    if (copies == line_store_.size()) line_store_.emplace_back();
    try {
      in.line(line_store_[copies]);
    } catch (...) {
      // The good lines first: line() left the position at the start of this one, which the
      // next call reads again, raising the error.
      if (n == 0) throw;
      break;
    }
    out.emplace_back(line_store_[copies++]);
  }
  return n;
}

}  // namespace morlan
