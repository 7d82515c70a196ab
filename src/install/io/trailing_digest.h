#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "install/io/download_watcher.h"
#include "install/io/file_follower.h"

namespace brackwen::install {

// Reads a download's file back from the disk behind the writer, on a thread of its own, and
// digests it: a download is accepted by the digest of what was stored, and the package's final
// check, which must read the file it will install, takes the same digest. Done this way, the one
// read overlaps the transfer instead of following it.
class TrailingDigest final : public DownloadWatcher {
 public:
  TrailingDigest() = default;
  TrailingDigest(const TrailingDigest&) = delete;
  TrailingDigest& operator=(const TrailingDigest&) = delete;
  ~TrailingDigest() override;

  void body_begins(const std::filesystem::path& data_file, uint64_t offset,
                   uint64_t final_size) override;
  void wrote(uint64_t length) override;

  // Once the download is over: the digest of the file's first `length` bytes as read back, or
  // nullopt when they could not all be read (the caller then reads the file itself).
  std::optional<std::string> finish(uint64_t length);

 private:
  void run();
  void stop();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::filesystem::path file_;
  uint64_t written_ = 0;
  uint64_t read_ = 0;      // how far the reader has digested the current file
  uint64_t wanted_ = 0;    // the length the reader waits for, 0 when it does not wait
  bool reopen_ = false;    // a new body began: the reader opens the file again
  bool restart_ = false;   // ... and digests it from the start
  bool over_ = false;
  bool failed_ = false;
  // Only the reader's thread touches it until finish() has joined it.
  std::optional<FileFollower> follower_;
  std::thread thread_;
};

}  // namespace brackwen::install
