/*
 * Reads staged files back on one background thread and gives their digests to the ledger. Workers
 * hand over finished files with add, or announce a file with follow and report its progress with
 * grew. mutex_ guards both queues and the reported progress, while the reading itself is done
 * outside the lock. finish lets the thread work off what is queued, or drop it, and joins it. A
 * file that cannot be read gets no digest in the ledger.
 */
#include "install/stage/staged_digester.h"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "install/stage/file_checks.h"

namespace brackwen::install {
namespace {

// Listed files up to this size are read back by the worker that wrote them.
constexpr uint64_t kInlineDigestSize = 256 << 10;
// Large files are read back in few calls; the buffer is one per digester.
constexpr size_t kReadChunk = 256 * 1024;

}  // namespace

StagedDigester::StagedDigester(StageLedger& ledger) : ledger_(ledger), buffer_(new char[kReadChunk]) {}

// Destroying a std::thread that is still joinable ends the program, so the thread is always joined
// here. After an earlier finish there is nothing left to join.
StagedDigester::~StagedDigester() { finish(/*abandon=*/true); }

bool StagedDigester::start() {
  try {
    thread_ = std::thread([this] { run(); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void StagedDigester::add(std::string key, path file) {
  {
    std::lock_guard lock(mutex_);
    complete_.emplace_back(std::move(key), std::move(file));
  }
  wake_.notify_one();
}

std::shared_ptr<GrowingFile> StagedDigester::follow(std::string key, path file) {
  auto growing = std::make_shared<GrowingFile>();
  growing->key = std::move(key);
  growing->file = std::move(file);
  std::lock_guard lock(mutex_);
  growing_.push_back(growing);
  // Writer and queue share ownership, so the writer can go on calling grew after the thread has
  // dropped the file. The thread is not woken, as there is nothing to read yet.
  return growing;
}

void StagedDigester::grew(GrowingFile& growing, uint64_t written, bool closed) {
  {
    std::lock_guard lock(mutex_);
    growing.written = written;
    growing.closed = closed;
  }
  wake_.notify_one();
}

void StagedDigester::digest(std::string key, path file, uint64_t length) {
  // 262144 bytes are still digested on the calling thread; one byte more goes to the queue.
  if (length > kInlineDigestSize) return add(std::move(key), std::move(file));
  if (auto digest = digest_file(file)) ledger_.digested(key, std::move(*digest));
}

void StagedDigester::finish(bool abandon) {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Once set, abandoning stays set, whatever a later call passes.
    abandoned_ = abandoned_ || abandon;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  // The thread is gone, so its followers may be touched from here. This closes the ones that an
  // abandoned run left open.
  for (auto& growing : growing_) close_reader(*growing);
}

bool StagedDigester::has_work() const {
  if (!complete_.empty()) return true;
  return std::any_of(growing_.begin(), growing_.end(), [](const auto& growing) {
    // A closed file counts as work even when all its bytes are read, or when it is empty, because
    // its digest must still be taken. Callers hold mutex_.
    return growing->closed || growing->written > growing->read();
  });
}

void StagedDigester::run() {
  for (;;) {
    std::pair<std::string, path> whole;
    std::shared_ptr<GrowingFile> growing;
    uint64_t available = 0;
    bool closed = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] {
        // After finish, a followed file still in growing_ keeps the thread waiting, so its writer
        // must report it closed before a finish without abandon can return.
        return abandoned_ || has_work() || (closed_ && complete_.empty() && growing_.empty());
      });
      // Without work, the wait can only have ended because closed_ is set and both queues are
      // empty.
      if (abandoned_ || !has_work()) return;
      // Closed files first: they are what the final check would otherwise wait for.
      if (!complete_.empty()) {
        whole = std::move(complete_.front());
        complete_.pop_front();
      } else {
        for (const auto& candidate : growing_) {
          // The same test as in has_work, which was true under this lock, so the loop always finds
          // a file.
          if (candidate->closed || candidate->written > candidate->read()) {
            growing = candidate;
            break;
          }
        }
        // Length and closed flag are copied under one lock and belong together: if closed is set,
        // available is the final length. Otherwise a later grew brings the file round again.
        available = growing->written;
        closed = growing->closed;
      }
    }
    if (!growing) {
      // A file that cannot be read now is read again by the check, which reports why.
      if (auto digest = digest_file(whole.second)) ledger_.digested(whole.first, std::move(*digest));
      continue;
    }
    const bool usable = read_behind(*growing, available);
    if (closed || !usable) {
      std::optional<FileDigest> digest;
      if (usable) digest = finish_reading(*growing);
      close_reader(*growing);
      if (digest) ledger_.digested(growing->key, std::move(*digest));
      std::lock_guard lock(mutex_);
      // Searched for again under the lock, since follow may have added files and moved the
      // vector's elements during the reading.
      growing_.erase(std::find(growing_.begin(), growing_.end(), growing));
    }
  }
}

bool StagedDigester::read_behind(GrowingFile& growing, uint64_t available) {
  // Opened at the first turn, which a closed empty file gets too, so finish_reading always has a
  // follower.
  if (!growing.follower) growing.follower.emplace(growing.file);
  return growing.follower->read_up_to(available, {buffer_.get(), kReadChunk});
}

std::optional<FileDigest> StagedDigester::finish_reading(GrowingFile& growing) {
  auto digest = growing.follower->digest_if_whole({buffer_.get(), kReadChunk});
  if (!digest) return std::nullopt;
  // The offset is the length actually read, which the ledger compares with the length written
  // before it keeps the digest.
  return FileDigest{std::move(*digest), growing.follower->offset()};
}

void StagedDigester::close_reader(GrowingFile& growing) {
  if (growing.follower) growing.follower->close();
}

}  // namespace brackwen::install
