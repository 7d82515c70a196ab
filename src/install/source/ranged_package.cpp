/*
 * Reads selected entries of a remote zip without fetching the rest. Opening fetches the end of the
 * package, lets the archive reader pull in earlier bytes until it has the directory, and keeps
 * that tail. Each entry's extent then comes from the sorted header offsets, and neighbouring
 * extents merge into spans. Fetching writes the tail first, then streams the spans in ascending
 * order to their own offsets. All requests go through one function that accepts nothing but the
 * exact range asked for, and all but the first can resume after a transient failure.
 */
#include "install/source/ranged_package.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_set>
#include <utility>

#include "core/job.h"
#include "install/stage/extraction.h"
#include "net/http_client.h"
#include "net/transfer_retry.h"
#include "platform/file_io.h"
#include "records/path_keys.h"

namespace brackwen::install {
namespace {

using std::filesystem::path;

constexpr uint64_t kProbeLength = 64 * 1024;
// Entries closer than this share one request: the gap costs less than another round trip.
constexpr uint64_t kCoalesceGap = 1024 * 1024;
constexpr const char* kDownloadFailure = "Could not download release package: ";
constexpr const char* kSaveFailure = "Could not save release package: ";
constexpr const char* kCancelled = "Download cancelled.";

// Where the bytes of one range go, in order.
using ByteSink = std::function<Status(std::string_view)>;

// Takes the body of one range response, refusing anything but the range asked for.
class RangeReceiver final : public net::BodyReceiver {
 public:
  RangeReceiver(uint64_t first, uint64_t last, uint64_t total, const ByteSink& sink, bool progress)
      : first_(first), last_(last), total_(total), sink_(sink), progress_(progress) {}

  Status begin_body(const net::ResponseHead& head) override {
    // A server that ignores ranges, or whose file no longer matches If-Range, answers 200 with the
    // whole file. Writing that body at this range's offset would corrupt the result, so status,
    // both ends and the total must all agree before a byte is accepted.
    const auto range = net::parse_content_range(head.field("Content-Range").value_or(""));
    if (head.status != 206 || !range || range->first != first_ || range->last != last_ ||
        range->total != total_) {
      return fail(std::string(kDownloadFailure) + "the server did not send the requested byte range");
    }
    head_ = head;
    return {};
  }

  Result<bool> receive(std::string_view bytes) override {
    // Both ends are inclusive, hence the + 1: for bytes 100 to 199 with 60 received, room is 40.
    // Anything beyond it is cut off, so the sink never writes past the range.
    const uint64_t room = last_ + 1 - first_ - received_;
    if (bytes.size() > room) bytes = bytes.substr(0, static_cast<size_t>(room));
    BRACKWEN_TRY(sink_(bytes));
    // Counted only after the sink took the bytes, so a retry starts exactly where the stored data
    // ends.
    received_ += bytes.size();
    if (progress_) job::advance(bytes.size());
    if (job::cancel_requested()) return fail(kCancelled);
    // False once the range is full, as nothing more is wanted from the body.
    return received_ < last_ + 1 - first_;
  }

  uint64_t received() const { return received_; }
  const net::ResponseHead& head() const { return head_; }

 private:
  uint64_t first_;
  uint64_t last_;
  uint64_t total_;
  const ByteSink& sink_;
  bool progress_;
  uint64_t received_ = 0;
  net::ResponseHead head_;
};

// One range request, without retries. Gives the bytes that arrived (also on failure, so that a
// retry resumes after them) and the response head.
struct RangeAttempt {
  uint64_t received = 0;
  net::ResponseHead head;
  net::AttemptResult outcome;
};

RangeAttempt request_range(const std::string& url, const std::string& validator, uint64_t first,
                           uint64_t last, uint64_t total, const ByteSink& sink, bool progress) {
  RangeAttempt result;
  auto client = net::launcher_http_client();
  if (!client) {
    result.outcome = tl::unexpected(net::AttemptFailure{kDownloadFailure + client.error()});
    return result;
  }
  std::vector<std::string> headers{"Range: bytes=" + std::to_string(first) + "-" +
                                   std::to_string(last)};
  // The package must not change between the requests that read its pieces.
  if (!validator.empty()) headers.push_back("If-Range: " + validator);
  RangeReceiver receiver(first, last, total, sink, progress);
  auto got = client->get(url, receiver, net::BodyTiming::EachRead, headers);
  result.received = receiver.received();
  result.head = receiver.head();
  // A transfer that ended without error still counts as a success only if the whole range came.
  if (got && receiver.received() == last + 1 - first) return result;
  if (got) {
    // A short body is marked transient, so the bytes still lacking can be asked for again.
    result.outcome = tl::unexpected(
        net::AttemptFailure{std::string(kDownloadFailure) + "the server sent a short byte range", true});
    return result;
  }
  auto& failure = got.error();
  switch (failure.kind) {
    case net::HttpFailureKind::Status:
      result.outcome = tl::unexpected(net::status_failure(kDownloadFailure, failure));
      break;
    case net::HttpFailureKind::Receiver:
      // The text is passed on without a prefix: it comes from the receiver or its sink, which have
      // already worded it, as with "Download cancelled.".
      result.outcome = tl::unexpected(net::AttemptFailure{std::move(failure.text)});
      break;
    case net::HttpFailureKind::Transport:
      result.outcome =
          tl::unexpected(net::AttemptFailure{kDownloadFailure + net::transport_failure_text(failure),
                                             failure.transient});
      break;
  }
  return result;
}

// Bytes [first, last] of the package into `sink`, retrying transient failures from where the
// last attempt stopped.
Status fetch_range(const std::string& url, const std::string& validator, uint64_t first,
                   uint64_t last, uint64_t total, const ByteSink& sink, bool progress) {
  uint64_t next = first;
  return net::run_with_retries([&]() -> net::AttemptResult {
    auto attempt = request_range(url, validator, next, last, total, sink, progress);
    // Moves the start past what has been delivered. For bytes 1000 to 4999, an attempt that brings
    // 1500 bytes leaves next at 2500, so the following request asks for 2500 to 4999 and the sink
    // sees each byte once, in order.
    next += attempt.received;
    // Progress is measured from the start of the range, not of this attempt.
    if (!attempt.outcome) attempt.outcome.error().reached = next - first;
    return attempt.outcome;
  }, last + 1 - first);
}

// The package's last bytes, growing towards its start as the archive reader asks for more.
struct Tail {
  std::string url;
  std::string validator;
  uint64_t size = 0;
  uint64_t start = 0;
  std::string bytes;

  // A directory is read front to back, so one request brings all of it that the probe lacked.
  Status extend_to(uint64_t offset) {
    // Nothing to do when the tail already reaches back that far; start only ever moves down.
    if (offset >= start) return {};
    const uint64_t first = offset;
    std::string earlier;
    const ByteSink append = [&](std::string_view piece) {
      earlier.append(piece);
      return Status{};
    };
    BRACKWEN_TRY(fetch_range(url, validator, first, start - 1, size, append, false));
    // The fetched piece ends just before start, so putting it in front keeps bytes equal to the
    // package from start to its end. Both are changed only after the whole piece has arrived; a
    // failed fetch leaves the tail as it was.
    bytes.insert(0, earlier);
    start = first;
    return {};
  }
};

// The archive reader's view of the remote package: every read lands in the tail.
class TailSource final : public zip::ZipSource {
 public:
  explicit TailSource(Tail& tail) : tail_(tail) {}

  uint64_t size() const override { return tail_.size; }

  Status read_at(uint64_t offset, char* buffer, size_t length) override {
    // Compared by subtraction because offset + length could wrap around for offsets taken from a
    // damaged directory.
    if (offset > tail_.size || length > tail_.size - offset) {
      return fail("read past the end of the archive");
    }
    BRACKWEN_TRY(tail_.extend_to(offset));
    // The tail runs to the package's end, so once it starts at or before the offset the whole read
    // lies inside it.
    std::memcpy(buffer, tail_.bytes.data() + (offset - tail_.start), length);
    return {};
  }

 private:
  Tail& tail_;
};

// The probe: the last 64 kB, which must come back as a range of a file of the listed size.
std::optional<Tail> probe(const std::string& url, uint64_t size) {
  Tail tail;
  tail.url = url;
  tail.size = size;
  // A package of 1,000,000 bytes starts its tail at 934,464; one shorter than the probe is fetched
  // whole, from 0.
  tail.start = size - std::min(size, kProbeLength);
  const ByteSink keep = [&](std::string_view piece) {
    tail.bytes.append(piece);
    return Status{};
  };
  // No validator is known yet, so this request goes without If-Range; the one taken from its
  // answer ties the later requests to the same file. It is not retried: any failure gives nullopt.
  auto attempt = request_range(url, "", tail.start, size - 1, size, keep, false);
  if (!attempt.outcome) return std::nullopt;
  tail.validator = net::validator_of(attempt.head);
  return tail;
}

bool every_file_is_listed(const std::vector<zip::ZipEntry>& entries,
                          const std::vector<manifest::ReleaseFile>& files) {
  std::unordered_set<std::string> listed;
  for (const auto& file : files) listed.insert(records::relative_path_key(file.path));
  return std::all_of(entries.begin(), entries.end(), [&](const zip::ZipEntry& entry) {
    // Both sides go through the same key function, so they are compared in one form. Directory
    // entries carry no content to check and need no listing.
    return entry.is_directory() || listed.count(records::relative_path_key(entry.name)) != 0;
  });
}

}  // namespace

Result<std::optional<RangedPackage>> RangedPackage::open(const manifest::ReleasePackage& package) {
  if (!package.size || *package.size == 0 || !package.files || package.files->empty() ||
      !net::is_http_url(package.url)) {
    return std::optional<RangedPackage>();
  }
  auto tail = probe(package.url, *package.size);
  // Tested before the probe's result, since a cancelled probe also gives nullopt and would
  // otherwise look like a server without range support, sending the caller on to a full download.
  if (job::cancel_requested()) return fail(kCancelled);
  if (!tail) return std::optional<RangedPackage>();

  auto directory = zip::ZipArchive::read(std::make_unique<TailSource>(*tail));
  if (job::cancel_requested()) return fail(kCancelled);
  if (!directory) return std::optional<RangedPackage>();
  if (!every_file_is_listed(directory->entries(), *package.files)) {
    return std::optional<RangedPackage>();
  }

  RangedPackage ranged;
  ranged.url_ = package.url;
  ranged.size_ = *package.size;
  ranged.validator_ = std::move(tail->validator);
  // Taken after the directory was read, which may have extended the tail towards the front.
  ranged.tail_start_ = tail->start;
  ranged.tail_ = std::move(tail->bytes);
  ranged.directory_.emplace(std::move(*directory));
  for (const auto& entry : ranged.entries()) ranged.starts_.push_back(entry.local_header_offset);
  std::sort(ranged.starts_.begin(), ranged.starts_.end());
  return std::optional<RangedPackage>(std::move(ranged));
}

RangedPackage::Span RangedPackage::extent(size_t index) const {
  const uint64_t first = entries()[index].local_header_offset;
  // The offsets are sorted because directory order need not be file order. With headers at 0, 500
  // and 2000 and a tail from 1500, the extents are 0 to 500, 500 to 1500, and 2000 to 1500: first
  // at or past end means the entry lies wholly in the tail.
  const auto next = std::upper_bound(starts_.begin(), starts_.end(), first);
  return {first, std::min(next == starts_.end() ? size_ : *next, tail_start_)};
}

std::vector<RangedPackage::Span> RangedPackage::spans_for(const std::vector<size_t>& needed) const {
  std::vector<Span> spans;
  for (const size_t index : needed) {
    // Entries wholly in the tail need no request and are dropped, so each span left has at least
    // one byte.
    if (const Span span = extent(index); span.first < span.end) spans.push_back(span);
  }
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.first < b.first; });
  std::vector<Span> merged;
  for (const auto& span : spans) {
    // Sorting by start lets one pass merge neighbours. Spans 0 to 100 and 1,000,000 to 1,000,500
    // become 0 to 1,000,500, as the gap is under 1,048,576. The same entry listed twice merges
    // into one span.
    if (!merged.empty() && span.first < merged.back().end + kCoalesceGap) {
      merged.back().end = std::max(merged.back().end, span.end);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

uint64_t RangedPackage::bytes_to_fetch(const std::vector<size_t>& needed) const {
  uint64_t total = 0;
  // Counts the gaps inside merged spans too, since they are really downloaded.
  for (const auto& span : spans_for(needed)) total += span.end - span.first;
  return total;
}

Status RangedPackage::fetch_spans(
    const std::vector<Span>& spans,
    const std::function<Status(uint64_t, std::string_view)>& write) const {
  for (const auto& span : spans) {
    // Lives across the retries of this span; as those resume after the delivered bytes, it stays
    // the right place for the next piece.
    uint64_t offset = span.first;
    const ByteSink sink = [&](std::string_view piece) -> Status {
      BRACKWEN_TRY(write(offset, piece));
      offset += piece.size();
      return {};
    };
    BRACKWEN_TRY(fetch_range(url_, validator_, span.first, span.end - 1, size_, sink, true));
  }
  return {};
}

Status RangedPackage::fetch_entries(const std::vector<size_t>& needed, const path& scratch,
                                   platform::ExistingContent existing) const {
  auto file = platform::File::open_for_writing(scratch, existing);
  if (!file) return fail(kSaveFailure + file.error());
  BRACKWEN_TRY(fetch_entries(needed, *file));
  // Closed explicitly so that a failure at this point is reported.
  if (auto closed = file->close(); !closed) return fail(kSaveFailure + closed.error());
  return {};
}

Status RangedPackage::fetch_entries(const std::vector<size_t>& needed, platform::File& into,
                                   const std::function<void(size_t)>& arrived) const {
  // Entries that lie wholly in the tail arrive with it; the others by where their bytes end:
  // the spans arrive in ascending order, each from its first byte on, so an entry is whole once
  // the writing has passed its end.
  std::vector<size_t> in_tail;
  std::vector<std::pair<uint64_t, size_t>> ends;
  if (arrived) {
    for (const size_t index : needed) {
      const Span span = extent(index);
      if (span.first < span.end) {
        ends.emplace_back(span.end, index);
      } else {
        in_tail.push_back(index);
      }
    }
    // Ordered by end to match the ascending writes; a single index then suffices to track what has
    // been announced.
    std::sort(ends.begin(), ends.end());
  }
  const auto write = [&](uint64_t offset, std::string_view bytes) -> Status {
    if (auto written = into.write_at(offset, bytes); !written) {
      return fail(kSaveFailure + written.error());
    }
    return {};
  };
  // Goes first: an entry that runs into the tail has its extent cut at the tail's start, so it is
  // whole only if the tail is already in the file. It also brings the file to the package's full
  // length.
  BRACKWEN_TRY(write(tail_start_, tail_));
  for (const size_t index : in_tail) arrived(index);
  size_t announced = 0;
  return fetch_spans(spans_for(needed), [&](uint64_t offset, std::string_view bytes) -> Status {
    BRACKWEN_TRY(write(offset, bytes));
    // One piece may complete several entries. With ends at 500 and 1500, a piece of 200 bytes at
    // offset 400 reaches 600 and announces only the first.
    for (; announced < ends.size() && ends[announced].first <= offset + bytes.size(); ++announced) {
      arrived(ends[announced].second);
    }
    return {};
  });
}

}  // namespace brackwen::install
