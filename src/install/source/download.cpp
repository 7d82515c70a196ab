#include "install/source/download.h"

#include <string>
#include <utility>

#include "core/job.h"
#include "install/io/trailing_digest.h"
#include "install/io/writeback_pacer.h"
#include "install/stage/file_checks.h"
#include "net/http_client.h"
#include "net/transfer_retry.h"
#include "platform/file_io.h"
#include "platform/files.h"

namespace brackwen::install {
namespace {

constexpr const char* kSaveFailure = "Could not save release package: ";
constexpr const char* kDownloadFailure = "Could not download release package: ";
// Received bytes are gathered up to this much before they are written: curl hands them over in
// pieces of 16 KB, and a write per piece would cost a package a system call per piece.
constexpr size_t kWriteChunk = 512 * 1024;

// The record of a partial file that a download of `target` may continue.
std::optional<PartialRecord> continuable_record(const DownloadTarget& target,
                                                const PartialFiles& files) {
  auto record_text = platform::read_file_bytes(files.record);
  auto record = record_text ? parse_partial_record(*record_text) : std::nullopt;
  if (!record || record->validator.empty() || record->url != target.url ||
      record->size != target.size || record->sha256 != target.sha256 ||
      !platform::is_regular_file(files.data)) {
    return std::nullopt;
  }
  return record;
}

// The partial file on disk, carried from attempt to attempt.
class PartialDownload {
 public:
  PartialDownload(const DownloadTarget& target, const PartialFiles& files, DownloadWatcher* watcher)
      : target_(target), files_(files), watcher_(watcher) {}

  // Adopts the partial file when its record promises the same file; otherwise discards it.
  Status adopt_existing() {
    const auto record = continuable_record(target_, files_);
    if (!record) {
      discard_partial(files_);
      return {};
    }
    std::error_code error;
    const uint64_t length = std::filesystem::file_size(files_.data, error);
    if (error || (target_.size && length > *target_.size)) {
      restart();
      return {};
    }
    on_disk_ = length;
    validator_ = record->validator;
    // Those bytes count as downloaded, though not as received now; they are read once, by the
    // digest behind the transfer.
    job::advance_carried(length);
    return {};
  }

  bool resumable() const { return on_disk_ > 0 && !validator_.empty(); }
  uint64_t on_disk() const { return on_disk_; }
  const std::string& validator() const { return validator_; }

  // Drops the bytes on disk so that the next attempt starts from zero.
  void restart() {
    discard_partial(files_);
    pending_.clear();
    on_disk_ = 0;
    validator_.clear();
  }

  // Called when a response's head arrives: appends a matching range, else starts the file anew.
  Status begin(const net::ResponseHead& head, bool asked_for_range) {
    if (asked_for_range && head.status == 206) {
      const auto range = net::parse_content_range(head.field("Content-Range").value_or(""));
      if (!range || range->first != on_disk_ ||
          (target_.size && range->total && *range->total != *target_.size)) {
        restart();
        mismatched_range_ = true;
        return fail(std::string(kDownloadFailure) + "the server sent a different byte range");
      }
      return open(platform::ExistingContent::Append, on_disk_);
    }
    // A whole body: the server ignored the range or the file changed since the partial began.
    on_disk_ = 0;
    validator_ = net::validator_of(head);
    if (validator_.empty()) {
      std::error_code ignored;
      std::filesystem::remove(files_.record, ignored);
    } else {
      const PartialRecord record{target_.url, target_.size, target_.sha256, validator_};
      if (auto written = platform::replace_file_contents(files_.record, partial_record_json(record));
          !written) {
        return fail("Could not create package download: " + written.error());
      }
    }
    return open(platform::ExistingContent::Truncate, 0);
  }

  Result<bool> append(std::string_view bytes) {
    bool keep_going = true;
    if (target_.size_limit) {
      // One byte past the limit is enough for the caller's size check to reject the file.
      const uint64_t allowed = *target_.size_limit + 1 - on_disk_;
      if (bytes.size() >= allowed) {
        bytes = bytes.substr(0, static_cast<size_t>(allowed));
        keep_going = false;
      }
    }
    pending_.append(bytes);
    on_disk_ += bytes.size();
    // A failed write ends the command (local errors are not retried), and the next one takes
    // the partial file as it finds it: whatever reached it is the body's first bytes.
    if (pending_.size() >= kWriteChunk) BRACKWEN_TRY(write_pending());
    job::advance(bytes.size());
    if (job::cancel_requested()) return fail("Download cancelled.");
    return keep_going;
  }

  // True when the last attempt failed because the server answered with another range.
  bool take_mismatched_range() { return std::exchange(mismatched_range_, false); }

  // Closes the file. A body cut short is flushed first, so that the partial file survives a
  // power loss whole for the next attempt to continue. A whole body is not waited for here: its
  // digest is checked next, the cache's copy again whenever it is used, and the install flushes
  // the file system before it records anything, so a torn file is fetched again, never used.
  Status close(bool body_complete) {
    if (!file_) return {};
    auto stored = write_pending();
    auto flushed = body_complete ? Status{} : file_->flush_data();
    auto closed = file_->close();
    file_.reset();
    // How much of the last piece reached the file is unknown, so a retry starts afresh.
    if (!stored) {
      restart();
      return stored;
    }
    if (!flushed) return fail(kSaveFailure + flushed.error());
    if (!closed) return fail(kSaveFailure + closed.error());
    return {};
  }

  PartialDownload(const PartialDownload&) = delete;
  PartialDownload& operator=(const PartialDownload&) = delete;
  ~PartialDownload() = default;

 private:
  // Writes the bytes received since the last write, then tells the disk and the watcher.
  Status write_pending() {
    if (pending_.empty()) return {};
    auto written = file_->write_all(pending_);
    pending_.clear();
    if (!written) return fail(kSaveFailure + written.error());
    writeback_.wrote_up_to(*file_, on_disk_);
    if (watcher_ != nullptr) watcher_->wrote(on_disk_);
    return {};
  }

  Status open(platform::ExistingContent existing, uint64_t offset) {
    auto opened = platform::File::open_for_writing(files_.data, existing);
    if (!opened) return fail("Could not create package download: " + opened.error());
    file_.emplace(std::move(*opened));
    writeback_ = WritebackPacer(offset);
    if (watcher_ != nullptr) {
      const uint64_t most = target_.size_limit ? *target_.size_limit + 1 : UINT64_MAX;
      watcher_->body_begins(files_.data, offset, target_.size.value_or(most));
    }
    return {};
  }

  const DownloadTarget& target_;
  const PartialFiles& files_;
  DownloadWatcher* watcher_;
  // Bytes of the body so far: in the file, and the last of them perhaps still in pending_.
  uint64_t on_disk_ = 0;
  std::string pending_;
  WritebackPacer writeback_;
  std::string validator_;
  bool mismatched_range_ = false;
  std::optional<platform::File> file_;
};

class PartialReceiver final : public net::BodyReceiver {
 public:
  PartialReceiver(PartialDownload& partial, bool asked_for_range)
      : partial_(partial), asked_for_range_(asked_for_range) {}
  Status begin_body(const net::ResponseHead& head) override {
    return partial_.begin(head, asked_for_range_);
  }
  Result<bool> receive(std::string_view bytes) override { return partial_.append(bytes); }

 private:
  PartialDownload& partial_;
  bool asked_for_range_;
};

// Why an attempt failed, or nothing when the file on disk turns out whole after all.
std::optional<net::AttemptFailure> attempt_failure(net::HttpFailure& failure,
                                                   PartialDownload& partial, bool asked_for_range,
                                                   const DownloadTarget& target) {
  switch (failure.kind) {
    case net::HttpFailureKind::Status:
      // Nothing is left to send: the file on disk is already whole.
      if (failure.status == 416 && asked_for_range && target.size &&
          partial.on_disk() == *target.size) {
        return std::nullopt;
      }
      if (failure.status == 416 && asked_for_range) {
        partial.restart();
        return net::AttemptFailure{kDownloadFailure + std::string("HTTP ") + failure.text, true};
      }
      return net::status_failure(kDownloadFailure, failure);
    case net::HttpFailureKind::Receiver:
      // The receiver's messages are already complete.
      return net::AttemptFailure{std::move(failure.text), partial.take_mismatched_range()};
    case net::HttpFailureKind::Transport:
      // The disk's failures come through the receiver; this one is the network's.
      return net::AttemptFailure{kDownloadFailure + net::transport_failure_text(failure),
                                 failure.transient};
  }
  return std::nullopt;
}

net::AttemptResult attempt(const DownloadTarget& target, PartialDownload& partial) {
  auto client = net::launcher_http_client();
  if (!client) return tl::unexpected(net::AttemptFailure{kDownloadFailure + client.error()});
  const bool ask_for_range = partial.resumable();
  std::vector<std::string> headers;
  if (ask_for_range) {
    headers = {"Range: bytes=" + std::to_string(partial.on_disk()) + "-",
               "If-Range: " + partial.validator()};
  }
  PartialReceiver receiver(partial, ask_for_range);
  auto got = client->get(target.url, receiver, net::BodyTiming::EachRead, headers);
  if (auto closed = partial.close(/*body_complete=*/got.has_value()); got && !closed) {
    return tl::unexpected(net::AttemptFailure{std::move(closed).error()});
  }
  if (got) return {};
  auto failed = attempt_failure(got.error(), partial, ask_for_range, target);
  if (!failed) return {};
  failed->reached = partial.on_disk();
  return tl::unexpected(std::move(*failed));
}

}  // namespace

uint64_t resumable_length(const DownloadTarget& target, const PartialFiles& files) {
  if (!continuable_record(target, files)) return 0;
  std::error_code error;
  const uint64_t length = std::filesystem::file_size(files.data, error);
  if (error || (target.size && length > *target.size)) return 0;
  return length;
}

Result<DownloadedFile> download_resumable(const DownloadTarget& target, const PartialFiles& files,
                                          DownloadWatcher* watcher) {
  if (!net::is_http_url(target.url)) return fail("Package URL must use http or https.");
  // The file is digested as read back from the disk behind the transfer, not as received: what
  // is accepted is what was stored, and the caller's own check of the file needs no second read.
  TrailingDigest read_back;
  BothWatchers watchers(&read_back, watcher);
  PartialDownload partial(target, files, &watchers);
  BRACKWEN_TRY(partial.adopt_existing());
  BRACKWEN_TRY(net::run_with_retries([&] { return attempt(target, partial); },
                                     target.size.value_or(0)));
  const uint64_t length = partial.on_disk();
  if (auto digest = read_back.finish(length)) return DownloadedFile{length, std::move(*digest)};
  // The reader could not vouch for every byte (a read failed, or it could not start).
  BRACKWEN_TRY_ASSIGN(digest, sha256_file(files.data));
  return DownloadedFile{length, std::move(digest)};
}

}  // namespace brackwen::install
