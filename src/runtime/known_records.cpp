#include "runtime/known_records.hpp"

#include <algorithm>

#include "runtime/plain_scan.hpp"

namespace morlan {

Survey survey_lines(std::string_view text, std::size_t records) {
  Survey s;
  const char* p = text.data();
  const char* const e = p + text.size();
  std::size_t done = 0;
  while (done < records) {
    const std::size_t want = std::min(KnownRecords::stretch_records, records - done);
    std::size_t found = 0;
    const char* const q = plain::after_line_feeds(p, e, want, found);
    if (found != want) break;
    s.stretches.push_back({static_cast<std::uint64_t>(q - p), 0, want, true});
    p = q;
    done += want;
  }
  s.ok = done == records && p == e;
  if (!s.ok) s.stretches.clear();
  return s;
}

void KnownRecords::add(std::string_view text, std::span<const std::int16_t> values) {
  if (stopped_) return;
  add(survey_lines(text, values.size() / fields_), values);
}

void KnownRecords::add(const Survey& survey, std::span<const std::int16_t> values) {
  if (stopped_) return;
  std::size_t records = 0;
  for (const Stretch& s : survey.stretches) records += s.records;
  if (!survey.ok || values.size() != records * fields_) {
    // Lines and values disagree: nothing of this text is kept, nor of what follows.
    stopped_ = true;
    return;
  }
  stretches_.insert(stretches_.end(), survey.stretches.begin(), survey.stretches.end());
  for (const Stretch& s : survey.stretches) kept_bytes_ += s.bytes;
  values_.insert(values_.end(), values.begin(), values.end());
}

void KnownRecords::clear() {
  stopped_ = true;
  std::vector<Stretch>().swap(stretches_);
  std::vector<std::int16_t>().swap(values_);
  kept_bytes_ = 0;
}

std::size_t KnownReader::records(std::span<std::int16_t> out) {
  const std::size_t room = out.size() / fields_;
  std::size_t n = 0;
  while (n < room) {
    if (pending_ > 0) {
      const std::size_t k = std::min(room - n, pending_);
      std::copy_n(known_->values_of(record_), k * fields_, out.data() + n * fields_);
      record_ += k;
      pending_ -= k;
      taken_ += k;
      n += k;
      continue;
    }
    if (known_ != nullptr && next_ < known_->stretches().size()) {
      // The file is as it was written: a stretch is passed over whole, its values handed out
      // as the room allows (the position runs ahead meanwhile, with nothing to read there).
      const Stretch& s = known_->stretches()[next_++];
      in_.rewind_to(in_.position() + s.bytes);
      pending_ = s.records;
      continue;
    }
    // Past what was kept: the text.
    const std::size_t want = room - n;
    const std::uint64_t start = in_.position();
    std::size_t read = 0;
    try {
      read = in_.records(out.subspan(n * fields_, want * fields_), fields_);
    } catch (...) {
      // The good records first: the next call reads this record again and raises.
      if (n == 0) throw;
      in_.rewind_to(start);
    }
    n += read;
    if (read < want) break;
  }
  return n;
}

}  // namespace morlan
