// The openness result file <out_name>.mid and its extremes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/file_identity.hpp"
#include "runtime/items.hpp"
#include "runtime/known_records.hpp"
#include "runtime/stretch_log.hpp"
#include "runtime/text_input.hpp"

namespace morlan {

struct Extremes {
  double mean_max_lo = 999, mean_max_hi = -999;
  double mean_min_lo = 999, mean_min_hi = -999;
};

// Appends the record of one point, line end included, to the text the pass writes out.
void MID_RECORD(std::string& out, float h0, double mean_max_angle, double mean_min_angle);
// The same through a sink, for the pass's many records; with codes, also the codes of fields 5
// and 6 as written_angle_code gives them (false where one has none).
bool MID_RECORD(items::BlockSink& out, float h0, double mean_max_angle, double mean_min_angle,
                std::int16_t* codes = nullptr);
// The most a record of the pass takes in the sink, the sink's slack included, and the least
// any record of the file takes.
inline constexpr std::size_t mid_record_most = 64;
inline constexpr std::size_t mid_record_least = 30;

// The angles of <out_name>.mid as MID_EXTREMES read them, stretch by stretch, for the later
// passes over the file: where the file's bytes prove the same, its records are taken from
// here instead of being read from the text again.
class KnownMid {
 public:
  // Room for the records of a file of this length; nothing is kept for larger files.
  void prepare(std::uint64_t file_length);
  // For the pass that writes the file: room for up to records records, kept as written.
  void start_written(std::uint64_t records);
  // The text just written, whole records of one line each, and the codes of their fields 5
  // and 6 (two a record); a text that does not match them ends what is kept.
  void add_written(const Survey& survey, std::span<const std::int16_t> codes);
  // The writer has closed the file: a reader that finds it so takes the kept records.
  void seal(const Channel& closed) {
    if (usable_) read_as_ = closed.closed_identity();
  }
  // The file as it stands is the one whose records are kept.
  bool matches(const FileIdentity& now) const { return usable_ && unchanged(read_as_, now); }
  // The records of a batch of records(fields, 6, 4), fields 5 and 6 of each; a value that
  // cannot be kept makes the whole unusable (drop() then frees it).
  void add(std::span<const double> fields);
  // The same for a batch whose codes are known already (two a record).
  void add_codes(std::span<const std::int16_t> codes);
  std::vector<Stretch>* stretches() { return usable_ ? &stretches_ : nullptr; }
  bool usable() const { return usable_; }
  // The file stood as id from the first byte read to the last: a reader that finds it so
  // takes the kept records without reading them.
  void read_unchanged(const FileIdentity& id) { read_as_ = id; }
  void drop();

 private:
  friend class MidReader;
  std::vector<Stretch> stretches_;
  std::vector<std::int16_t> codes_;  // fields 5 and 6 of every record, in ten-thousandths
  FileIdentity read_as_;             // the file as MID_EXTREMES found it from start to end
  bool usable_ = false;
};

// The value of field 5 or 6 that a code of KnownMid stands for.
double angle_of(std::int16_t code);
// The code of the field that MID_RECORD writes for a mean of the pass (a marker gives 0):
// angle_of it is what every later pass reads there.
std::int16_t record_angle_code(double mean);
// The same without a fault: false where the field's value has no code.
bool written_angle_code(double mean, std::int16_t& code);

// Records of <out_name>.mid as in.records(fields, 6, 4) reads them (fields 5 and 6 of record
// i at 6i + 4 and 6i + 5), from known where the bytes prove the same.
class MidReader {
 public:
  MidReader(TextInput& in, const KnownMid* known);
  std::size_t records(std::span<double> fields);
  // As records(fields), but a batch taken from known is left in known: codes then points at
  // its codes (fields 5 and 6 of each record, in ten-thousandths, see angle_of) and fields is
  // untouched; codes is null for a batch read from the text.
  std::size_t records(std::span<double> fields, const std::int16_t*& codes);
  std::size_t taken() const { return replay_.taken(); }  // records that came from known

 private:
  TextInput& in_;
  const KnownMid* known_;
  StretchReplay replay_;
};

// Reads <out_name>.mid once and returns its extremes; keeps what it read in known, if given.
Extremes MID_EXTREMES(std::string_view out_name, KnownMid* known = nullptr);

}  // namespace morlan
