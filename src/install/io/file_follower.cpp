/*
 * Reads a growing file from a kept offset and feeds each piece to one running digest, so both
 * advance together. A failure in read_up_to is final: later reads and digests are refused.
 */
#include "install/io/file_follower.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace brackwen::install {

FileFollower::FileFollower(std::filesystem::path file) : file_(std::move(file)) {}

bool FileFollower::read_up_to(uint64_t available, std::span<char> buffer) {
  if (failed_) return false;
  if (!reader_) {
    auto opened = platform::File::open_for_reading(file_);
    if (!opened) {
      failed_ = true;
      return false;
    }
    reader_.emplace(std::move(*opened));
  }
  // From offset 5 to 12 with a 4-byte buffer, full reads take 4 bytes, then 3.
  while (offset_ < available) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), available - offset_));
    const auto count = reader_->read_at(offset_, buffer.data(), want);
    if (!count || *count == 0) {
      failed_ = true;
      return false;
    }
    digest_.update(std::string_view(buffer.data(), *count));
    offset_ += *count;
  }
  return true;
}

std::optional<std::string> FileFollower::digest() {
  if (failed_) return std::nullopt;
  return digest_.finish_hex();
}

// Needs an open reader, so call it before close(); the probe takes one byte, so `buffer` must not
// be empty.
std::optional<std::string> FileFollower::digest_if_whole(std::span<char> buffer) {
  if (failed_ || !reader_) return std::nullopt;
  const auto count = reader_->read_at(offset_, buffer.data(), 1);
  if (!count || *count != 0) return std::nullopt;  // not where the writer says the file ends
  return digest();
}

}  // namespace brackwen::install
