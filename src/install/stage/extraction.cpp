#include "install/stage/extraction.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/job.h"
#include "install/stage/entry_writer.h"
#include "install/stage/staged_digester.h"
#include "records/path_keys.h"
#include "store/paths.h"
#include "zip/zip_reader.h"
#include "zip/zip_source.h"

namespace brackwen::install {
namespace {

using std::filesystem::path;

constexpr size_t kNoFailure = std::numeric_limits<size_t>::max();
constexpr const char* kStopped = "Unpacking was stopped.";

}  // namespace

// True when no two entries can reach the same path or one entry's file can stand where another
// needs a directory; only then does the order in which entries land not matter.
bool entries_are_independent(const std::vector<zip::ZipEntry>& entries) {
  std::unordered_set<std::string> files;
  std::unordered_set<std::string> directories;
  std::vector<std::vector<std::string_view>> keys;
  keys.reserve(entries.size());
  for (const auto& entry : entries) {
    auto parts = records::path_key_components(entry.name);
    std::string key;
    for (auto part : parts) {
      if (!key.empty()) key += '/';
      key.append(part);
    }
    if (entry.is_directory()) {
      if (files.count(key) != 0) return false;
      directories.insert(key);
    } else {
      if (!files.insert(key).second || directories.count(key) != 0) return false;
    }
    keys.push_back(std::move(parts));
  }
  for (const auto& parts : keys) {
    std::string prefix;
    for (size_t i = 0; i < parts.size(); ++i) {
      // Every proper ancestor, the empty one (the stage itself) included.
      if (files.count(prefix) != 0) return false;
      if (!prefix.empty()) prefix += '/';
      prefix.append(parts[i]);
    }
  }
  return true;
}

namespace {

struct Extraction {
  std::vector<size_t> order;  // entry indices in the order they are handed out
  PackageTrust trust = PackageTrust::ListedOnly;
  std::atomic<size_t> cursor{0};
  std::atomic<size_t> first_failure{kNoFailure};
  std::mutex failure_mutex;
  std::string failure_message;
  PackageVerdict* verdict = nullptr;

  bool cancelled() const { return verdict->failed() || job::cancel_requested(); }

  void record_failure(size_t index, std::string message) {
    std::lock_guard lock(failure_mutex);
    if (index < first_failure.load()) {
      first_failure.store(index);
      failure_message = std::move(message);
    }
  }
};

// One unpacking thread: takes the next entry of the job's order and writes it through its own
// entry writer, until the order is done.
class UnpackWorker {
 public:
  UnpackWorker(Extraction& job, const zip::ZipArchive& archive, EntryWriter writer)
      : job_(job), archive_(archive), writer_(std::move(writer)) {}

  void run() {
    for (;;) {
      const size_t position = job_.cursor.fetch_add(1);
      if (position >= job_.order.size()) return;
      const size_t index = job_.order[position];
      // Entries after a failed one are never reached when unpacking in directory order.
      if (index > job_.first_failure.load()) continue;
      if (job_.cancelled()) {
        job_.record_failure(0, kStopped);
        return;
      }
      auto written = unpack_entry(index);
      if (!written) job_.record_failure(index, std::move(written).error());
    }
  }

 private:
  Status unpack_entry(size_t index) {
    const auto& entry = archive_.entries()[index];
    auto reader = archive_.open_entry(index);
    if (!reader) return fail("Could not read package entry: " + reader.error());
    BRACKWEN_TRY(writer_.unpack(entry, *reader, job_.trust, [&](uint64_t, size_t chunk) -> Status {
      job::advance(chunk);
      if (job_.cancelled()) return fail(kStopped);
      return {};
    }));
    return {};
  }

  Extraction& job_;
  const zip::ZipArchive& archive_;
  EntryWriter writer_;
};

// Waits for the stage's other thread exactly once, on every way out of the unpacking: the stage
// may be removed as soon as the unpacking fails.
class Settler {
 public:
  explicit Settler(const UnpackedEntries* unpacked)
      : unsettled_(unpacked != nullptr && unpacked->unsettled ? &*unpacked->unsettled : nullptr) {}
  Settler(const Settler&) = delete;
  Settler& operator=(const Settler&) = delete;
  ~Settler() { (void)settle(); }

  const UnpackedEntries::Unsettled* unsettled() const { return unsettled_; }

  // What the thread left, the first time only.
  std::optional<SettledEntries> settle() {
    if (unsettled_ == nullptr || settled_) return std::nullopt;
    settled_ = true;
    return unsettled_->settle();
  }

 private:
  const UnpackedEntries::Unsettled* unsettled_;
  bool settled_ = false;
};

unsigned worker_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, 4u);
}

}  // namespace

Result<zip::ZipArchive> PackageInput::read_directory() const {
  BRACKWEN_TRY_ASSIGN(source, open());
  auto archive = zip::ZipArchive::read(std::move(source));
  if (!archive) return fail("Could not read release package: " + archive.error());
  return archive;
}

PackageFile::PackageFile(path file, const zip::ZipArchive* directory)
    : file_(std::move(file)), directory_(directory) {}

Result<std::unique_ptr<zip::ZipSource>> PackageFile::open() const {
  auto source = zip::open_zip_file(file_);
  if (!source) return fail("Could not open release package: " + source.error());
  return source;
}

Result<zip::ZipArchive> PackageFile::read_directory() const {
  if (directory_ == nullptr) return PackageInput::read_directory();
  BRACKWEN_TRY_ASSIGN(source, open());
  return directory_->with_source(std::move(source));
}

Result<StagedDigests> extract_package(const PackageInput& package, const path& stage,
                                      const std::vector<manifest::ReleaseFile>* listed,
                                      PackageVerdict& verdict,
                                      const UnpackedEntries* unpacked_already) {
  Settler settler(unpacked_already);
  BRACKWEN_TRY_ASSIGN(archive, package.read_directory());
  const auto& entries = archive.entries();
  const ListedFiles listed_files(listed);

  Extraction job;
  job.verdict = &verdict;
  const auto unpacked_before = [&](size_t index) {
    return unpacked_already != nullptr && index < unpacked_already->entries.size() &&
           unpacked_already->entries[index];
  };
  const auto* unsettled = settler.unsettled();
  const auto in_hand = [&](size_t index) { return unsettled != nullptr && unsettled->in_hand == index; };
  // The other thread gives these digests when it is done.
  const auto written_there = [&](size_t index) {
    return unsettled != nullptr && index < unsettled->written_there.size() && unsettled->written_there[index];
  };
  // Before the package has passed its digest, only the list vouches for what may land in the
  // stage: files it does not name, or larger than it allows, wait for the verdict.
  const bool independent = entries_are_independent(entries);
  const unsigned workers = independent ? worker_count() : 1;
  job.trust = verdict.passed_already() ? PackageTrust::Whole : PackageTrust::ListedOnly;
  const auto waits_for_verdict = [&](const zip::ZipEntry& entry) {
    if (job.trust == PackageTrust::Whole || entry.is_directory()) return false;
    const auto allowed = listed_files.allowed_size(records::relative_path_key(entry.name));
    return !allowed || entry.uncompressed_size > *allowed;
  };
  std::vector<size_t> after_verdict;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (unpacked_before(i)) continue;
    (waits_for_verdict(entries[i]) ? after_verdict : job.order).push_back(i);
  }
  // Where a later entry may replace an earlier one, entries land in directory order or not at
  // all: the verdict comes first.
  if (!after_verdict.empty() && !independent) {
    if (const auto passed = verdict.wait(); passed && *passed) {
      job.trust = PackageTrust::Whole;
      job.order.insert(job.order.end(), after_verdict.begin(), after_verdict.end());
      std::sort(job.order.begin(), job.order.end());
      after_verdict.clear();
    }
  }

  StagedDigests digests;
  std::optional<StagedDigester> digester;
  if (independent && listed != nullptr) {
    digester.emplace(digests);
    if (!digester->start()) digester.reset();
  }
  StagedDigester* const digesting = digester ? &*digester : nullptr;
  if (workers > 1) {
    // Largest first, so that the longest entry does not start last and hold up the end.
    std::stable_sort(job.order.begin(), job.order.end(), [&](size_t a, size_t b) {
      return entries[a].uncompressed_size > entries[b].uncompressed_size;
    });
  }

  // Each helper reads through its own source (one file position, not shareable), over the
  // directory read once.
  std::vector<zip::ZipArchive> helper_archives;
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < workers; ++i) {
    auto source = package.open();
    if (!source) break;  // the first archive still does all the work
    helper_archives.push_back(archive.with_source(std::move(*source)));
  }
  for (const auto& own : helper_archives) {
    try {
      helpers.emplace_back([&job, &own, &stage, &listed_files, digesting] {
        UnpackWorker(job, own, EntryWriter(stage, listed_files, digesting)).run();
      });
    } catch (const std::system_error&) {
      break;  // fewer hands, same result
    }
  }
  uint64_t unpacked_size = 0;
  uint64_t bytes_unpacked_before = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    unpacked_size += entries[i].uncompressed_size;
    if (unpacked_before(i) && !in_hand(i)) bytes_unpacked_before += entries[i].uncompressed_size;
  }
  job::begin(job::Phase::Unpack, unpacked_size);
  job::advance(bytes_unpacked_before);
  // Files unpacked before are read back beside the rest, as if just written.
  const auto take_digest = [&](size_t index, const StagedDigests& known_digests) {
    const auto& entry = entries[index];
    if (digesting == nullptr || entry.is_directory()) return;
    auto key = records::relative_path_key(entry.name);
    auto target = store::safe_join(stage, entry.name);
    if (!target || !listed_files.wants_digest(key, entry.uncompressed_size)) return;
    if (const auto known = known_digests.find(key); known != known_digests.end()) {
      digesting->store(std::move(key), known->second);
    } else {
      digesting->digest(std::move(key), std::move(*target), entry.uncompressed_size);
    }
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    if (unpacked_before(i) && !written_there(i)) take_digest(i, unpacked_already->digests);
  }
  const auto run_here = [&] { UnpackWorker(job, archive, EntryWriter(stage, listed_files, digesting)).run(); };
  run_here();
  for (auto& helper : helpers) helper.join();

  if (auto settled = settler.settle()) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (in_hand(i) && !settled->in_hand_finished) {
        // Left half done there: unpacked here after all, in its place among the failures.
        job.order = {i};
        job.cursor = 0;
        run_here();
      } else if (written_there(i)) {
        if (in_hand(i)) job::advance(entries[i].uncompressed_size);
        take_digest(i, settled->digests);
      }
    }
  }
  if (!after_verdict.empty()) {
    if (const auto passed = verdict.wait(); passed && *passed) {
      job.order = std::move(after_verdict);
      job.cursor = 0;
      job.trust = PackageTrust::Whole;
      run_here();
    } else {
      job.record_failure(after_verdict.front(), kEntryNotAllowed);
    }
  }

  if (job.first_failure.load() != kNoFailure) {
    if (digester) digester->finish(/*abandon=*/true);
    return fail(std::move(job.failure_message));
  }
  if (digester) digester->finish();
  job::end_phase();
  return digests;
}

Result<FileCheckResult> verify_staged_files(const path& stage,
                                            const std::vector<manifest::ReleaseFile>& files,
                                            const StagedDigests& digests) {
  if (files.empty()) return fail("Release package file manifest is empty.");
  job::begin(job::Phase::Verify, listed_size(files));
  FileCheckResult result;
  for (const auto& file : files) {
    BRACKWEN_TRY_ASSIGN(file_path, store::safe_join(stage, file.path));
    std::string digest;
    if (const auto known = digests.find(records::relative_path_key(file.path)); known != digests.end()) {
      // Read back whole after its last write, so the length read is its size: the stage is this
      // install's own and nothing else writes there. Only now is it known to be the listed file.
      if (file.size && *file.size != known->second.length) return result;
      digest = known->second.sha256;
      job::advance(known->second.length);
    } else {
      const auto size = regular_file_size(file_path);
      if (!size) return fail("Could not read installed file metadata: " + size.error());
      if (!*size) return result;
      if (file.size && *file.size != **size) return result;
      BRACKWEN_TRY_ASSIGN(computed, sha256_file(file_path, CountProgress::Yes));
      digest = std::move(computed);
    }
    if (digest != file.sha256) return result;
    ++result.verified_files;
  }
  job::end_phase();
  result.verified = true;
  return result;
}

}  // namespace brackwen::install
