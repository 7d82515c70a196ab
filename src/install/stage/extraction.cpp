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
#include <unordered_map>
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

// Finishes the early pass exactly once, on every way out of the unpacking: the stage may be
// removed as soon as the unpacking fails.
class EarlyPassGuard {
 public:
  explicit EarlyPassGuard(EarlyPass* pass) : pass_(pass) {}
  EarlyPassGuard(const EarlyPassGuard&) = delete;
  EarlyPassGuard& operator=(const EarlyPassGuard&) = delete;
  ~EarlyPassGuard() { finish(); }

  void finish() {
    if (pass_ != nullptr) std::exchange(pass_, nullptr)->finish();
  }

 private:
  EarlyPass* pass_;
};

// The entries of a central directory by the offsets of their local headers.
class DirectoryIndex {
 public:
  explicit DirectoryIndex(const zip::ZipArchive& archive) {
    const auto& entries = archive.entries();
    for (size_t i = 0; i < entries.size(); ++i) by_offset_.emplace(entries[i].local_header_offset, i);
  }

  // The entry the directory places where `origin` was read, when it has the same name there.
  std::optional<size_t> described(const zip::ZipArchive& archive, const EntryOrigin& origin) const {
    const auto found = by_offset_.find(origin.entry.local_header_offset);
    if (found == by_offset_.end()) return std::nullopt;
    if (archive.entries()[found->second].raw_name != origin.entry.raw_name) return std::nullopt;
    return found->second;
  }

 private:
  std::unordered_map<uint64_t, size_t> by_offset_;
};

// True when `origin` is the directory's entry `index` to the byte: the checks the unpacking
// makes before it trusts an entry's data.
bool same_bytes(const EntryOrigin& origin, const zip::ZipArchive& archive, size_t index) {
  const zip::ZipEntry& entry = archive.entries()[index];
  if (origin.entry.local_header_offset != entry.local_header_offset ||
      origin.entry.raw_name != entry.raw_name || origin.entry.method != entry.method ||
      origin.entry.crc32 != entry.crc32 || origin.entry.compressed_size != entry.compressed_size ||
      origin.entry.uncompressed_size != entry.uncompressed_size) {
    return false;
  }
  if (!origin.local_data_offset) return true;  // read through this directory
  const auto data = archive.locate_entry_data(index);
  return data && data->offset == *origin.local_data_offset && !data->has_descriptor;
}

// True when a staged file stands as unpacking entry `index` would leave it. Execute bits live
// only in the directory, so a file written from a local header that needs them is written again.
bool stands_as_entry(const StageLedger::StagedFile& file, const zip::ZipArchive& archive,
                     size_t index) {
  if (!file.origin || !same_bytes(*file.origin, archive, index)) return false;
  return !file.origin->local_data_offset || !records_execute_bits(archive.entries()[index]);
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

Status extract_package(const PackageInput& package, const path& stage, StageLedger& ledger,
                       PackageVerdict& verdict, EarlyPass* early) {
  EarlyPassGuard early_pass(early);
  BRACKWEN_TRY_ASSIGN(archive, package.read_directory());
  const auto& entries = archive.entries();

  Extraction job;
  job.verdict = &verdict;
  // Before the package has passed its digest, only the list vouches for what may land in the
  // stage: files it does not name, or larger than it allows, wait for the verdict.
  const bool independent = entries_are_independent(entries);
  const unsigned workers = independent ? disk_worker_count() : 1;
  job.trust = verdict.passed_already() ? PackageTrust::Whole : PackageTrust::ListedOnly;
  const auto waits_for_verdict = [&](const zip::ZipEntry& entry) {
    if (job.trust == PackageTrust::Whole || entry.is_directory()) return false;
    const auto allowed = ledger.listed().allowed_size(records::relative_path_key(entry.name));
    return !allowed || entry.uncompressed_size > *allowed;
  };
  // Every entry is claimed before any is written, so that no other pass begins one meanwhile.
  const auto take = [&](size_t index) {
    return ledger.take(records::relative_path_key(entries[index].name), EntryOrigin{entries[index], {}},
                       [&](const StageLedger::StagedFile& file) {
                         return stands_as_entry(file, archive, index);
                       });
  };
  // Where two entries reach one path, a file is held only by an earlier entry of this unpacking,
  // which the later one follows in order: no other pass may still be writing.
  if (!independent) early_pass.finish();
  uint64_t unpacked_size = 0;
  uint64_t kept_size = 0;
  std::vector<size_t> after_verdict;
  std::vector<size_t> held_elsewhere;
  for (size_t i = 0; i < entries.size(); ++i) {
    unpacked_size += entries[i].uncompressed_size;
    if (!entries[i].is_directory()) {
      const auto taken = take(i);
      if (taken == StageLedger::Take::Keep) {
        kept_size += entries[i].uncompressed_size;
        continue;
      }
      if (taken == StageLedger::Take::Wait && independent) {
        held_elsewhere.push_back(i);
        continue;
      }
    }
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

  std::optional<StagedDigester> digester;
  if (independent) {
    digester.emplace(ledger);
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
      helpers.emplace_back([&job, &own, &stage, &ledger, digesting] {
        UnpackWorker(job, own, EntryWriter(stage, ledger, digesting)).run();
      });
    } catch (const std::system_error&) {
      break;  // fewer hands, same result
    }
  }
  job::begin(job::Phase::Unpack, unpacked_size);
  job::advance_carried(kept_size);
  const auto run_here = [&] { UnpackWorker(job, archive, EntryWriter(stage, ledger, digesting)).run(); };
  run_here();
  for (auto& helper : helpers) helper.join();

  // What the early pass still held: kept when it finished it as the directory describes it,
  // unpacked here otherwise, in its place among the failures.
  early_pass.finish();
  job.order.clear();
  for (const size_t index : held_elsewhere) {
    if (take(index) == StageLedger::Take::Keep) {
      job::advance_carried(entries[index].uncompressed_size);
    } else {
      (waits_for_verdict(entries[index]) ? after_verdict : job.order).push_back(index);
    }
  }
  std::sort(after_verdict.begin(), after_verdict.end());
  job.cursor = 0;
  run_here();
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
  return {};
}

bool directory_vouches_for_stage(const StageLedger& ledger, const zip::ZipArchive& archive) {
  if (!entries_are_independent(archive.entries())) {
    return ledger.local_headers_vouched_for([](const StageLedger::StagedFile&) { return false; });
  }
  const DirectoryIndex directory(archive);
  return ledger.local_headers_vouched_for([&](const StageLedger::StagedFile& file) {
    const auto index = directory.described(archive, *file.origin);
    // A half-written file is overwritten when its entry is unpacked again; a whole one must be
    // the directory's to the byte, or nothing it left can be told from the package's.
    if (!index) return false;
    return file.state != StageLedger::State::Written || same_bytes(*file.origin, archive, *index);
  });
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
