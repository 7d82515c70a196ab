#include "install/io/trailing_digest.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>


namespace brackwen::install {
namespace {

constexpr size_t kReadChunk = 1024 * 1024;

}  // namespace

TrailingDigest::~TrailingDigest() { stop(); }

void TrailingDigest::body_begins(const std::filesystem::path& data_file, uint64_t offset,
                                 uint64_t) {
  {
    std::lock_guard lock(mutex_);
    file_ = data_file;
    written_ = offset;
    // Bytes before the body's start stay as they were; anything the reader took past it may be
    // written again, so it starts over.
    if (offset < read_) {
      read_ = 0;
      restart_ = true;
    }
    reopen_ = true;
    if (!thread_.joinable() && !failed_) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        failed_ = true;
      }
    }
  }
  changed_.notify_all();
}

void TrailingDigest::wrote(uint64_t length) {
  bool wanted = false;
  {
    std::lock_guard lock(mutex_);
    written_ = length;
    wanted = wanted_ != 0 && length >= wanted_;
  }
  // Woken once a whole chunk is there, not for every few KB the download writes.
  if (wanted) changed_.notify_all();
}

std::optional<std::string> TrailingDigest::finish(uint64_t length) {
  {
    std::lock_guard lock(mutex_);
    over_ = true;
    if (length != written_) failed_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  // Without a body nothing was read, not even an empty file.
  if (failed_ || file_.empty() || !follower_ || read_ != length) return std::nullopt;
  return follower_->digest();
}

void TrailingDigest::stop() {
  {
    std::lock_guard lock(mutex_);
    over_ = true;
    failed_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TrailingDigest::run() {
  const auto buffer = std::make_unique<char[]>(kReadChunk);
  std::unique_lock lock(mutex_);
  for (;;) {
    wanted_ = read_ + kReadChunk;
    changed_.wait(lock, [&] { return failed_ || reopen_ || over_ || written_ >= wanted_; });
    wanted_ = 0;
    if (failed_) return;
    if (reopen_) {
      reopen_ = false;
      if (std::exchange(restart_, false) || !follower_) {
        follower_.emplace(file_);
      } else {
        follower_->reopen();
      }
    }
    if (read_ >= written_) {
      if (over_) return;
      continue;
    }
    const uint64_t offset = read_;
    const uint64_t up_to = std::min(written_, read_ + kReadChunk);
    // Read and digested unlocked, so that the writer never waits for the digest.
    lock.unlock();
    const bool read = follower_->read_up_to(up_to, {buffer.get(), kReadChunk});
    lock.lock();
    if (!read) {
      failed_ = true;
      return;
    }
    if (read_ != offset || reopen_) {
      // A new body began meanwhile and these bytes may be stale: the digest starts over.
      read_ = 0;
      restart_ = true;
      reopen_ = true;
      continue;
    }
    read_ = up_to;
  }
}

}  // namespace brackwen::install
