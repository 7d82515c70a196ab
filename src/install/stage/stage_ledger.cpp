/*
 * Keeps one record per listed path of what stands in the stage, and guards the records with one
 * mutex. The constructor enters every path as Pending, and no later call adds or removes a key.
 * claim and take move a record to Claimed; written, placed and failed act only on a claimed one,
 * and digested only on a written one. A call that comes in the wrong state therefore changes
 * nothing. ListedFiles answers size questions from the same list and does not change after
 * construction, so it is read without the lock.
 */
#include "install/stage/stage_ledger.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "records/path_keys.h"

namespace brackwen::install {
namespace {

// The largest value of the type, so that it wins over every listed size in the maximum below.
constexpr uint64_t kNoBound = std::numeric_limits<uint64_t>::max();

// A fresh record for a file a pass is about to write: nothing of what stood there before counts.
StageLedger::StagedFile claimed_from(EntryOrigin origin) {
  // Starting from an empty record drops the old length and digest, so a digest of overwritten
  // bytes cannot be reported for the new file.
  StageLedger::StagedFile file;
  file.state = StageLedger::State::Claimed;
  file.origin = std::move(origin);
  return file;
}

}  // namespace

ListedFiles::ListedFiles(const std::vector<manifest::ReleaseFile>* files) {
  if (files == nullptr) return;
  // A path may be listed more than once, and each listing keeps its own size.
  for (const auto& file : *files) sizes_[records::relative_path_key(file.path)].push_back(file.size);
}

std::optional<uint64_t> ListedFiles::allowed_size(const std::string& key) const {
  const auto found = sizes_.find(key);
  if (found == sizes_.end()) return std::nullopt;
  uint64_t largest = 0;
  // Sizes 100 and 250 allow 250; 100 and a listing without a size allow any length.
  for (const auto& size : found->second) largest = std::max(largest, size.value_or(kNoBound));
  return largest;
}

bool ListedFiles::wants_digest(const std::string& key, uint64_t length) const {
  const auto found = sizes_.find(key);
  if (found == sizes_.end()) return false;
  // Asks for an exact size, not an upper bound. With 100 and 250 listed, a file of 200 bytes is
  // within allowed_size but can match neither listing.
  return std::any_of(found->second.begin(), found->second.end(),
                     [&](const auto& size) { return !size || *size == length; });
}

StageLedger::StageLedger(const std::vector<manifest::ReleaseFile>* files) : listed_(files) {
  if (files == nullptr) return;
  // Repeated listings of one path share a single record.
  for (const auto& file : *files) files_.try_emplace(records::relative_path_key(file.path));
}

// Callers hold mutex_. The pointer is for use under that lock only, as another pass may change the
// record once it is released.
StageLedger::StagedFile* StageLedger::find(const std::string& key) {
  const auto found = files_.find(key);
  return found == files_.end() ? nullptr : &found->second;
}

bool StageLedger::claim(const std::string& key, EntryOrigin origin) {
  std::lock_guard lock(mutex_);
  StagedFile* file = find(key);
  // Failed can be claimed like Pending, so a later pass may redo a file that an earlier one gave
  // up.
  if (file == nullptr || (file->state != State::Pending && file->state != State::Failed)) {
    return false;
  }
  *file = claimed_from(std::move(origin));
  return true;
}

StageLedger::Take StageLedger::take(const std::string& key, EntryOrigin origin,
                                    const std::function<bool(const StagedFile&)>& keeps) {
  std::lock_guard lock(mutex_);
  StagedFile* file = find(key);
  if (file == nullptr) return Take::Unlisted;
  if (file->state == State::Claimed) return Take::Wait;
  // keeps runs with mutex_ held, so it must not call back into the ledger, which would lock the
  // same mutex again. A finished file that it refuses is claimed below and written anew.
  if ((file->state == State::Written || file->state == State::Placed) && keeps(*file)) {
    return Take::Keep;
  }
  *file = claimed_from(std::move(origin));
  return Take::Unpack;
}

void StageLedger::written(const std::string& key, uint64_t length) {
  std::lock_guard lock(mutex_);
  // A report that arrives after clear has reset the record finds it Pending and is ignored.
  if (StagedFile* file = find(key); file != nullptr && file->state == State::Claimed) {
    file->state = State::Written;
    file->length = length;
  }
}

void StageLedger::placed(const std::string& key, uint64_t length, std::optional<FileDigest> digest) {
  std::lock_guard lock(mutex_);
  if (StagedFile* file = find(key); file != nullptr && file->state == State::Claimed) {
    file->state = State::Placed;
    file->length = length;
    // The digest has to come with this call, because digested accepts only files in the Written
    // state.
    file->digest = std::move(digest);
  }
}

void StageLedger::failed(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (StagedFile* file = find(key); file != nullptr && file->state == State::Claimed) {
    file->state = State::Failed;
  }
}

void StageLedger::digested(const std::string& key, FileDigest digest) {
  std::lock_guard lock(mutex_);
  // A reading that began before the file was written again, or of a copy that was given up,
  // is not of the file that stands there now.
  StagedFile* file = find(key);
  if (file != nullptr && file->state == State::Written && file->length == digest.length) {
    file->digest = std::move(digest);
  }
}

void StageLedger::distrust_local_headers() {
  std::lock_guard lock(mutex_);
  local_headers_distrusted_ = true;
}

bool StageLedger::holds_local_header_files() const {
  std::lock_guard lock(mutex_);
  return std::any_of(files_.begin(), files_.end(), [](const auto& named) {
    const StagedFile& file = named.second;
    // Tests whether an offset is present, not its value, so offset 0 counts. Failed files count
    // too, as part of them may still be on the disk.
    return file.state != State::Pending && file.origin && file.origin->local_data_offset;
  });
}

bool StageLedger::local_headers_vouched_for(
    const std::function<bool(const StagedFile&)>& vouches) const {
  std::lock_guard lock(mutex_);
  if (local_headers_distrusted_) return false;
  return std::all_of(files_.begin(), files_.end(), [&](const auto& named) {
    const StagedFile& file = named.second;
    const bool from_local_header = file.origin && file.origin->local_data_offset;
    // Files from any other origin pass without being asked about, so a ledger with no local-header
    // files gives true. vouches also runs under the lock and must not call the ledger.
    return !from_local_header || file.state == State::Pending || vouches(file);
  });
}

void StageLedger::clear() {
  std::lock_guard lock(mutex_);
  // Resets the records but keeps the keys, since they say which paths are listed. With an empty
  // map, take would answer Unlisted for every file.
  for (auto& named : files_) named.second = StagedFile{};
  local_headers_distrusted_ = false;
  bytes_in_stage_.store(0);
}

StageLedger::State StageLedger::state(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto found = files_.find(key);
  // An unlisted key also reads as Pending, so this answer alone does not show that a file is
  // listed.
  return found == files_.end() ? State::Pending : found->second.state;
}

StagedDigests StageLedger::digests() const {
  std::lock_guard lock(mutex_);
  // Copied under the lock, so the caller can go through the result while passes still change the
  // records.
  StagedDigests digests;
  for (const auto& [key, file] : files_) {
    if (file.digest && (file.state == State::Written || file.state == State::Placed)) {
      digests.emplace(key, *file.digest);
    }
  }
  return digests;
}

}  // namespace brackwen::install
