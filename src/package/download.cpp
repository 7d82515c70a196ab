#include "package/download.h"

#include <charconv>
#include <string>
#include <thread>
#include <utility>

#include "core/job.h"
#include "manifest/http_client.h"
#include "package/file_checks.h"
#include "package/sha256.h"
#include "platform/file_io.h"
#include "platform/files.h"

namespace brackwen::package {
namespace {

constexpr const char* kSaveFailure = "Could not save release package: ";
constexpr const char* kDownloadFailure = "Could not download release package: ";

RetrySchedule& schedule() {
  static RetrySchedule current;
  return current;
}

// Why one attempt failed, and whether another attempt may do better.
struct AttemptFailure {
  explicit AttemptFailure(std::string text, bool may_pass = false,
                          std::optional<std::chrono::milliseconds> wait = std::nullopt)
      : message(std::move(text)), transient(may_pass), retry_after(wait) {}

  std::string message;
  bool transient;
  std::optional<std::chrono::milliseconds> retry_after;
};

std::optional<uint64_t> parse_decimal(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "bytes 100-199/200" -> {100, 200}; a total of "*" is nullopt.
struct ContentRange {
  uint64_t first = 0;
  std::optional<uint64_t> total;
};

std::optional<ContentRange> parse_content_range(std::string_view text) {
  constexpr std::string_view kUnit = "bytes ";
  if (text.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  text.remove_prefix(kUnit.size());
  const size_t dash = text.find('-');
  const size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) {
    return std::nullopt;
  }
  const auto first = parse_decimal(text.substr(0, dash));
  if (!first || !parse_decimal(text.substr(dash + 1, slash - dash - 1))) return std::nullopt;
  const auto total_text = text.substr(slash + 1);
  if (total_text == "*") return ContentRange{*first, std::nullopt};
  const auto total = parse_decimal(total_text);
  if (!total) return std::nullopt;
  return ContentRange{*first, *total};
}

// A weak ETag cannot guard a byte range, so the date stands in for it.
std::string validator_of(const manifest::ResponseHead& head) {
  if (auto etag = head.field("ETag"); etag && !etag->empty() && etag->rfind("W/", 0) != 0) {
    return *etag;
  }
  return head.field("Last-Modified").value_or("");
}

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

bool is_transient_status(int status) {
  switch (status) {
    case 408: case 429: case 500: case 502: case 503: case 504: return true;
    default: return false;
  }
}

// The partial file on disk and the digest of the bytes in it, carried from attempt to attempt so
// that those bytes are read at most once.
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
    BRACKWEN_TRY_ASSIGN(length, digest_file_into(files_.data, digest_, CountProgress::Yes));
    if (target_.size && length > *target_.size) {
      restart();
      return {};
    }
    on_disk_ = length;
    validator_ = record->validator;
    return {};
  }

  bool resumable() const { return on_disk_ > 0 && !validator_.empty(); }
  uint64_t on_disk() const { return on_disk_; }
  const std::string& validator() const { return validator_; }

  // Drops the bytes on disk so that the next attempt starts from zero.
  void restart() {
    discard_partial(files_);
    digest_ = Sha256();
    on_disk_ = 0;
    validator_.clear();
  }

  // Called when a response's head arrives: appends a matching range, else starts the file anew.
  Status begin(const manifest::ResponseHead& head, bool asked_for_range) {
    if (asked_for_range && head.status == 206) {
      const auto range = parse_content_range(head.field("Content-Range").value_or(""));
      if (!range || range->first != on_disk_ ||
          (target_.size && range->total && *range->total != *target_.size)) {
        restart();
        mismatched_range_ = true;
        return fail(std::string(kDownloadFailure) + "the server sent a different byte range");
      }
      return open(platform::ExistingContent::Append, on_disk_);
    }
    // A whole body: the server ignored the range or the file changed since the partial began.
    digest_ = Sha256();
    on_disk_ = 0;
    validator_ = validator_of(head);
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
    // A failed write ends the command (local errors are not retried), and the next one digests
    // the partial file afresh, so nothing relies on a count of a half-written chunk.
    if (auto written = file_->write_all(bytes); !written) return fail(kSaveFailure + written.error());
    digest_.update(bytes);
    on_disk_ += bytes.size();
    if (watcher_ != nullptr) watcher_->wrote(on_disk_);
    job::advance(bytes.size());
    if (job::cancel_requested()) return fail("Download cancelled.");
    return keep_going;
  }

  // True once this attempt has opened the file.
  bool opened() const { return file_.has_value(); }
  // True when the last attempt failed because the server answered with another range.
  bool take_mismatched_range() { return std::exchange(mismatched_range_, false); }

  // Flushes and closes the file, so that a delayed write error is still reported and a file
  // that is about to be trusted survives a power loss whole.
  Status close() {
    if (!file_) return {};
    auto flushed = file_->flush_data();
    auto closed = file_->close();
    file_.reset();
    if (!flushed) return fail(kSaveFailure + flushed.error());
    if (!closed) return fail(kSaveFailure + closed.error());
    return {};
  }

  DownloadedFile finished() { return {on_disk_, digest_.finish_hex()}; }

  PartialDownload(const PartialDownload&) = delete;
  PartialDownload& operator=(const PartialDownload&) = delete;
  ~PartialDownload() = default;

 private:
  Status open(platform::ExistingContent existing, uint64_t offset) {
    auto opened = platform::File::open_for_writing(files_.data, existing);
    if (!opened) return fail("Could not create package download: " + opened.error());
    file_.emplace(std::move(*opened));
    if (watcher_ != nullptr) {
      const uint64_t most = target_.size_limit ? *target_.size_limit + 1 : UINT64_MAX;
      watcher_->body_begins(files_.data, offset, target_.size.value_or(most));
    }
    return {};
  }

  const DownloadTarget& target_;
  const PartialFiles& files_;
  DownloadWatcher* watcher_;
  Sha256 digest_;
  uint64_t on_disk_ = 0;
  std::string validator_;
  bool mismatched_range_ = false;
  std::optional<platform::File> file_;
};

class PartialReceiver final : public manifest::BodyReceiver {
 public:
  PartialReceiver(PartialDownload& partial, bool asked_for_range)
      : partial_(partial), asked_for_range_(asked_for_range) {}
  Status begin_body(const manifest::ResponseHead& head) override {
    return partial_.begin(head, asked_for_range_);
  }
  Result<bool> receive(std::string_view bytes) override { return partial_.append(bytes); }

 private:
  PartialDownload& partial_;
  bool asked_for_range_;
};

std::optional<std::chrono::milliseconds> retry_after(const manifest::ResponseHead& head) {
  const auto text = head.field("Retry-After");
  const auto seconds = text ? parse_decimal(*text) : std::nullopt;
  if (!seconds || *seconds > 86400) return std::nullopt;
  return std::chrono::seconds(*seconds);
}

tl::expected<void, AttemptFailure> attempt(const DownloadTarget& target, PartialDownload& partial) {
  auto client = manifest::launcher_http_client();
  if (!client) return tl::unexpected(AttemptFailure{kDownloadFailure + client.error()});
  const bool ask_for_range = partial.resumable();
  std::vector<std::string> headers;
  if (ask_for_range) {
    headers = {"Range: bytes=" + std::to_string(partial.on_disk()) + "-",
               "If-Range: " + partial.validator()};
  }
  PartialReceiver receiver(partial, ask_for_range);
  auto got = client->get(target.url, receiver, manifest::BodyTiming::EachRead, headers);
  const bool started = partial.opened();
  if (auto closed = partial.close(); got && !closed) {
    return tl::unexpected(AttemptFailure{std::move(closed).error()});
  }
  if (got) return {};
  auto& failure = got.error();
  switch (failure.kind) {
    case manifest::HttpFailureKind::Status:
      // Nothing is left to send: the file on disk is already whole.
      if (failure.status == 416 && ask_for_range && target.size &&
          partial.on_disk() == *target.size) {
        return {};
      }
      if (failure.status == 416 && ask_for_range) {
        partial.restart();
        return tl::unexpected(AttemptFailure{kDownloadFailure + std::string("HTTP ") + failure.text,
                                             true});
      }
      return tl::unexpected(AttemptFailure{kDownloadFailure + std::string("HTTP ") + failure.text,
                                           is_transient_status(failure.status),
                                           retry_after(failure.head)});
    case manifest::HttpFailureKind::Receiver:
      // The receiver's messages are already complete.
      return tl::unexpected(
          AttemptFailure{std::move(failure.text), partial.take_mismatched_range()});
    case manifest::HttpFailureKind::Transport:
      // Once the body has begun, a failing network is a failed save of the partial file.
      return tl::unexpected(AttemptFailure{
          (started ? kSaveFailure : kDownloadFailure) + failure.text, failure.transient});
  }
  return {};
}

// Sleeps for `wait`, but wakes at once when the job is cancelled. Answers false on cancel.
bool wait_unless_cancelled(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (job::cancel_requested()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
  }
  return !job::cancel_requested();
}

}  // namespace

void set_retry_schedule(RetrySchedule replacement) { schedule() = std::move(replacement); }

uint64_t resumable_length(const DownloadTarget& target, const PartialFiles& files) {
  if (!continuable_record(target, files)) return 0;
  std::error_code error;
  const uint64_t length = std::filesystem::file_size(files.data, error);
  if (error || (target.size && length > *target.size)) return 0;
  return length;
}

Result<DownloadedFile> download_resumable(const DownloadTarget& target, const PartialFiles& files,
                                          DownloadWatcher* watcher) {
  if (!manifest::is_http_url(target.url)) return fail("Package URL must use http or https.");
  PartialDownload partial(target, files, watcher);
  BRACKWEN_TRY(partial.adopt_existing());
  const RetrySchedule& retries = schedule();
  for (size_t retry = 0;; ++retry) {
    auto tried = attempt(target, partial);
    if (tried) return partial.finished();
    AttemptFailure& failure = tried.error();
    if (!failure.transient || retry >= retries.waits.size()) return fail(std::move(failure.message));
    // A longer Retry-After than we are willing to sit out leaves the usual wait in place.
    std::chrono::milliseconds wait = retries.waits[retry];
    if (failure.retry_after && *failure.retry_after <= retries.longest_retry_after) {
      wait = *failure.retry_after;
    }
    if (!wait_unless_cancelled(wait)) return fail(std::move(failure.message));
  }
}

}  // namespace brackwen::package
