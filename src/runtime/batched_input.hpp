// Batched input: the reads of a text channel's records and lines many at a time, straight
// from its buffer (through the buffer interface of text_input.hpp), split over the workers.
// Every batch gives exactly what the same number of field or line reads would give
// (text_input.cpp holds those rules); the plain record shapes are recognised by plain_scan,
// anything else is read by the rules themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/stretch_log.hpp"
#include "runtime/text_input.hpp"

namespace morlan {

// The batched reads of one channel, with what they keep between calls.
class BatchedInput {
 public:
  explicit BatchedInput(TextInput& in) : in_(in) {}

  template <class T>
  std::size_t records(std::span<T> out, std::size_t fields_per_record, std::size_t unused);
  std::size_t lines(std::vector<std::string_view>& out, std::size_t max);
  std::size_t take_lines(LineTaker take);
  std::size_t take_stretches(std::span<const Stretch> known);

  void log_to(std::vector<Stretch>* log) { log_ = log; }
  bool logging() const { return log_ != nullptr; }
  void log(const Stretch& s) {
    if (log_) append_stretch(*log_, s);
  }

 private:
  // Records of the plain shape from the position on: returns how many were read (0 when the
  // record at the position is not plain).
  template <class T>
  std::size_t plain_batch(T* out, std::size_t fields_per_record, std::size_t room);
  // Plain records in [p, stop), split over the workers; p moves past those read. Sets whole
  // when they reached stop (or the room).
  template <class T>
  std::size_t split_records(const char*& p, const char* stop, T* out, std::size_t k,
                            std::size_t room, bool& whole);
  const char* split_lines(const char* p, const char* e, std::size_t max,
                          std::vector<std::string_view>& out);
  void grow_buffer();   // the large buffer, for long files
  void top_up_lines();  // refills before a batch of whole lines

  TextInput& in_;
  std::vector<Stretch>* log_ = nullptr;
  std::size_t unused_ = 0;  // leading fields of the records() call under way left unconverted
  std::size_t span_ = 0;    // bytes to split over the workers next time
  std::vector<std::vector<std::string_view>> piece_lines_;  // the workers' lines in split_lines
  std::deque<std::string> line_store_;  // lines that could not be views (stable addresses)
};

}  // namespace morlan
