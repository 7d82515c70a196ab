#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "install/io/sha256.h"
#include "platform/file_io.h"

namespace brackwen::install {

// Reads a file front to back behind the thread that writes it, once, and digests what it reads:
// a download read back for the digest it is accepted by, a staged file read back while it is
// still being written. One thread reads through it.
class FileFollower {
 public:
  explicit FileFollower(std::filesystem::path file);

  // Reads and digests the bytes from where it stopped up to `available` (what the writer has
  // written), through `buffer`. False when they cannot be read: the file does not open, or ends
  // before them; the follower is then of no more use.
  bool read_up_to(uint64_t available, std::span<char> buffer);
  // Bytes read and digested so far.
  uint64_t offset() const { return offset_; }
  // Opens the file again at the next read, keeping what was read: another handle now writes it.
  void reopen() { reader_.reset(); }
  // Lets go of the file.
  void close() { reader_.reset(); }

  // The digest (64 lowercase hex digits) of what was read. With `buffer`, only when the file
  // ends there as well (nothing more to read): else nullopt.
  std::optional<std::string> digest();
  std::optional<std::string> digest_if_whole(std::span<char> buffer);

 private:
  std::filesystem::path file_;
  std::optional<platform::File> reader_;
  bool failed_ = false;
  uint64_t offset_ = 0;
  Sha256 digest_;
};

}  // namespace brackwen::install
