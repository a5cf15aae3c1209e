// The records of small integers a pass wrote to a work file, kept for the passes that read
// the file after it.
//
// The writer hands over each stretch of text it has just written with the values it printed
// there; they are logged as stretches (stretch_log.hpp) of at most stretch_records records,
// and the file's identity is taken when the writer closes it (file_identity.hpp). A later
// reader that finds the file as it was then takes the values instead of reading the text
// again; a file that has changed since, or whose identity is not known, is read from its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/channels.hpp"
#include "runtime/file_identity.hpp"
#include "runtime/stretch_log.hpp"
#include "runtime/text_input.hpp"

namespace morlan {

// The stretches of a piece of text about to be written, worked out beside the others (the
// writing itself goes in order, one piece after another): at most stretch_records lines
// each, a line a record, their lengths and counts and no digest (a writer's text is known by
// the file's identity).
struct Survey {
  std::vector<Stretch> stretches;
  bool ok = false;  // the text is exactly the records' lines
};
Survey survey_lines(std::string_view text, std::size_t records);

class KnownRecords {
 public:
  // A reader of the openness file takes whole stretches only (short ones fit its rooms of
  // many thousand records); KnownReader hands a stretch out in parts.
  static constexpr std::size_t stretch_records = 1024;

  explicit KnownRecords(std::size_t fields) : fields_(fields) {}
  std::size_t fields() const { return fields_; }

  // The text just written, whole records of one line each, and their values (fields a
  // record). A text whose lines do not match its values ends what is known: the records
  // after it are read from the file's text.
  void add(std::string_view text, std::span<const std::int16_t> values);
  // The same for a text whose survey_lines is done.
  void add(const Survey& survey, std::span<const std::int16_t> values);
  // Room for this many records, taken at once.
  void reserve(std::size_t records) { values_.reserve(records * fields_); }
  std::size_t records() const { return values_.size() / fields_; }
  // The writer has closed the file: what it logged is in the file as the channel left it.
  void seal(const TextOutput& closed) { sealed_ = closed.closed_identity(); }
  const FileIdentity& sealed() const { return sealed_; }
  // Every record of the sealed file is kept: its text is the kept stretches, then the
  // closing 1A, so a reading past them finds the file at its end.
  bool whole() const { return !stopped_ && sealed_.known && kept_bytes_ + 1 == sealed_.size; }
  // Frees the values.
  void clear();

  const std::vector<Stretch>& stretches() const { return stretches_; }
  const std::int16_t* values_of(std::size_t record) const {
    return values_.data() + record * fields_;
  }
  std::span<const std::int16_t> values() const { return values_; }

 private:
  std::size_t fields_;
  std::vector<Stretch> stretches_;
  std::vector<std::int16_t> values_;
  std::uint64_t kept_bytes_ = 0;  // of the stretches
  FileIdentity sealed_;
  bool stopped_ = false;
};

// Records of a file as in.records(out, fields) reads them, from known where the file is as its
// writer left it: out is filled to its end unless the file's text ends or fails first.
class KnownReader {
 public:
  KnownReader(TextInput& in, const KnownRecords* known, std::size_t fields)
      : in_(in),
        known_(known != nullptr && known->fields() == fields &&
                       unchanged(known->sealed(), in.identity())
                   ? known
                   : nullptr),
        fields_(fields) {}
  std::size_t records(std::span<std::int16_t> out);
  std::size_t taken() const { return taken_; }  // records that came from known
  // Every record the file holds comes from known, and nothing after them from the text.
  bool takes_all() const { return known_ != nullptr && known_->whole(); }

 private:
  TextInput& in_;
  const KnownRecords* known_;  // null: the file is read from its text
  std::size_t fields_;
  std::size_t next_ = 0;     // the next stretch not yet passed over
  std::size_t record_ = 0;   // the next record to hand out
  std::size_t pending_ = 0;  // records of stretches passed over, not yet handed out
  std::size_t taken_ = 0;
};

}  // namespace morlan
