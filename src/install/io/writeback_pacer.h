#pragma once

#include <cstdint>

#include "platform/file_io.h"

namespace brackwen::install {

// Hands a file being written to the disk in strides while it grows, so that the flush an
// install must make before it records anything finds the data already written instead of
// waiting for all of it at the end, after the download and the unpacking are done.
class WritebackPacer {
 public:
  explicit WritebackPacer(uint64_t written_before = 0) : handed_over_(written_before) {}

  // Call after each write with the file's length so far.
  void wrote_up_to(platform::File& file, uint64_t length) {
    if (length - handed_over_ < kStride) return;
    file.start_writeback(handed_over_, length - handed_over_);
    handed_over_ = length;
  }

  // Hands over the rest of a file that had strides handed over; call when the file is complete
  // with its length. A file smaller than one stride is left to the install's background
  // flushes, which write many such files in one go instead of one request each.
  void finish(platform::File& file, uint64_t length) {
    if (handed_over_ > 0 && length > handed_over_) file.start_writeback(handed_over_, 0);
  }

 private:
  // Large enough that each request is one long sequential write, small enough that the disk
  // never falls far behind.
  static constexpr uint64_t kStride = 8u << 20;
  uint64_t handed_over_;
};

}  // namespace brackwen::install
