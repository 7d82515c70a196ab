#include "install/stage/extraction.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/job.h"
#include "install/io/sha256.h"
#include "install/stage/entry_files.h"
#include "install/stage/staged_digester.h"
#include "records/path_keys.h"
#include "platform/file_io.h"
#include "platform/memory_map.h"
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
  path stage;
  std::vector<size_t> order;  // entry indices in the order they are handed out
  std::atomic<size_t> cursor{0};
  std::atomic<size_t> first_failure{kNoFailure};
  std::mutex failure_mutex;
  std::string failure_message;
  // Listed paths (by key) with the sizes the list gives them; nullopt entries have no size.
  std::unordered_map<std::string, std::vector<std::optional<uint64_t>>> listed;
  StagedDigester* digester = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  const PackageInput* package = nullptr;

  bool cancelled() const { return (cancel != nullptr && cancel->load()) || job::cancel_requested(); }

  void record_failure(size_t index, std::string message) {
    std::lock_guard lock(failure_mutex);
    if (index < first_failure.load()) {
      first_failure.store(index);
      failure_message = std::move(message);
    }
  }

  // Digesting a file whose length no list entry accepts would be wasted: the check stops at
  // its size.
  bool wants_digest(const std::string& key, uint64_t length) const {
    const auto found = listed.find(key);
    if (found == listed.end()) return false;
    return std::any_of(found->second.begin(), found->second.end(),
                       [&](const auto& size) { return !size || *size == length; });
  }
};

class EntryWriter {
 public:
  EntryWriter(Extraction& job, const zip::ZipArchive& archive)
      : job_(job), archive_(archive), buffer_(new char[kEntryCopyChunk]) {}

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
    const auto& whole = archive_.entries()[index];
    if (zip::whole_decode_is_faster(whole)) {
      auto data = archive_.locate_entry_data(index);
      if (!data) return fail("Could not read package entry: " + data.error());
      if (!data->has_descriptor) {
        if (const auto bytes = job_.package->bytes(data->offset, whole.compressed_size)) {
          return unpack_whole(whole, *bytes);
        }
      }
    }
    auto reader = archive_.open_entry(index);
    if (!reader) return fail("Could not read package entry: " + reader.error());
    const auto& entry = archive_.entries()[index];
    BRACKWEN_TRY_ASSIGN(target, store::safe_join(job_.stage, entry.name));
    if (entry.is_directory()) return directories_.ensure(target.native());

    BRACKWEN_TRY_ASSIGN(file, create_entry_file(directories_, target, entry));
    std::string key;
    std::shared_ptr<GrowingFile> growing;
    if (job_.digester != nullptr) {
      key = records::relative_path_key(entry.name);
      if (entry.uncompressed_size >= kFollowDigestSize && job_.listed.count(key) != 0) {
        growing = job_.digester->follow(key, target);
      }
    }
    BRACKWEN_TRY_ASSIGN(length, copy_entry_bytes(*reader, file, {buffer_.get(), kEntryCopyChunk},
                                                 [&](uint64_t written, size_t chunk) -> Status {
                                                   job::advance(chunk);
                                                   if (growing) job_.digester->grew(*growing, written, false);
                                                   if (job_.cancelled()) return fail(kStopped);
                                                   return {};
                                                 }));
    if (growing) {
      job_.digester->grew(*growing, length, /*closed=*/true);
    } else if (job_.digester != nullptr && job_.wants_digest(key, length)) {
      job_.digester->digest(std::move(key), std::move(target), length);
    }
    return {};
  }

  // Decodes the entry in one call from the package's bytes in memory into the mapped file.
  Status unpack_whole(const zip::ZipEntry& entry, std::span<const uint8_t> compressed) {
    BRACKWEN_TRY_ASSIGN(target, store::safe_join(job_.stage, entry.name));
    if (entry.is_directory()) return directories_.ensure(target.native());
    BRACKWEN_TRY_ASSIGN(file, create_mapped_entry_file(directories_, target, entry));
    if (auto decoded = zip::decode_whole_entry(entry, compressed, file.writable());
        !decoded) {
      return fail("Could not extract package file: " + decoded.error());
    }
    if (auto closed = file.close(); !closed) {
      return fail("Could not extract package file: " + closed.error());
    }
    job::advance(entry.uncompressed_size);
    if (job_.digester == nullptr) return {};
    auto key = records::relative_path_key(entry.name);
    if (job_.wants_digest(key, entry.uncompressed_size)) {
      job_.digester->digest(std::move(key), std::move(target), entry.uncompressed_size);
    }
    return {};
  }

  Extraction& job_;
  const zip::ZipArchive& archive_;
  std::unique_ptr<char[]> buffer_;
  StageDirectories directories_;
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

std::optional<std::span<const uint8_t>> PackageFile::bytes(uint64_t offset, uint64_t length) const {
  std::call_once(mapping_, [this] {
    if (auto mapped = platform::MappedFile::map_for_reading(file_)) {
      map_.emplace(std::move(*mapped));
    }
  });
  if (!map_) return std::nullopt;
  const auto all = map_->bytes();
  if (offset > all.size() || length > all.size() - offset) return std::nullopt;
  return all.subspan(offset, length);
}

Result<StagedDigests> extract_package(const path& package_file, const path& stage,
                                      const std::vector<manifest::ReleaseFile>* listed,
                                      const std::atomic<bool>* cancel,
                                      const UnpackedEntries* unpacked_already) {
  return extract_package(PackageFile(package_file), stage, listed, cancel, unpacked_already);
}

Result<StagedDigests> extract_package(const PackageInput& package, const path& stage,
                                      const std::vector<manifest::ReleaseFile>* listed,
                                      const std::atomic<bool>* cancel,
                                      const UnpackedEntries* unpacked_already) {
  Settler settler(unpacked_already);
  BRACKWEN_TRY_ASSIGN(archive, package.read_directory());
  const auto& entries = archive.entries();

  Extraction job;
  job.stage = stage;
  job.cancel = cancel;
  job.package = &package;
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
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!unpacked_before(i)) job.order.push_back(i);
  }

  const bool independent = entries_are_independent(entries);
  const unsigned workers = independent ? worker_count() : 1;
  StagedDigests digests;
  std::optional<StagedDigester> digester;
  if (independent && listed != nullptr) {
    for (const auto& file : *listed) {
      if (store::safe_join(stage, file.path)) job.listed[records::relative_path_key(file.path)].push_back(file.size);
    }
    digester.emplace(digests);
    if (digester->start()) job.digester = &*digester;
  }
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
      helpers.emplace_back([&job, &own] { EntryWriter(job, own).run(); });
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
    if (job.digester == nullptr || entry.is_directory()) return;
    auto key = records::relative_path_key(entry.name);
    auto target = store::safe_join(stage, entry.name);
    if (!target || !job.wants_digest(key, entry.uncompressed_size)) return;
    if (const auto known = known_digests.find(key); known != known_digests.end()) {
      job.digester->store(std::move(key), known->second);
    } else {
      job.digester->digest(std::move(key), std::move(*target), entry.uncompressed_size);
    }
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    if (unpacked_before(i) && !written_there(i)) take_digest(i, unpacked_already->digests);
  }
  EntryWriter(job, archive).run();
  for (auto& helper : helpers) helper.join();

  if (auto settled = settler.settle()) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (in_hand(i) && !settled->in_hand_finished) {
        // Left half done there: unpacked here after all, in its place among the failures.
        job.order = {i};
        job.cursor = 0;
        EntryWriter(job, archive).run();
      } else if (written_there(i)) {
        if (in_hand(i)) job::advance(entries[i].uncompressed_size);
        take_digest(i, settled->digests);
      }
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
