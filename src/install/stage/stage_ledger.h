#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "install/stage/file_checks.h"
#include "records/manifest_records.h"
#include "zip/zip_reader.h"

namespace brackwen::install {

// The release's file list as the stage reads it: which paths may be written, and how large.
class ListedFiles {
 public:
  // `files` null means the release lists nothing, so no entry is listed.
  explicit ListedFiles(const std::vector<manifest::ReleaseFile>* files);

  // The most bytes the list lets the file at `key` (a relative_path_key) hold: the largest size
  // it lists there, or no bound when one listing gives no size. nullopt when it is not listed.
  std::optional<uint64_t> allowed_size(const std::string& key) const;
  // True when some listing of `key` accepts a file of `length` bytes, so that its digest can
  // matter; digesting any other file would be wasted.
  bool wants_digest(const std::string& key, uint64_t length) const;

 private:
  std::unordered_map<std::string, std::vector<std::optional<uint64_t>>> sizes_;
};

// The package entry a staged file was written from, as the pass that wrote it read the entry.
struct EntryOrigin {
  zip::ZipEntry entry;
  // Where the entry's data starts, when the pass read it from a local header: what nothing
  // vouches for until the package's directory describes the same bytes at the same place (and
  // which carries no execute bits, so the directory's must be applied again).
  std::optional<uint64_t> local_data_offset;
};

// What stands in a stage for each file the release lists, whichever pass put it there: the pass
// over a download as it arrives, the pass over ranges as they arrive, the copying of installed
// files, or the unpacking of the package. A pass claims a file before it writes it, so no two
// write one file, and the unpacking learns from here what it can keep and what it must write.
// Safe to use from every pass's thread at once.
class StageLedger {
 public:
  enum class State {
    Pending,  // nothing of it in the stage, as far as any pass knows
    Claimed,  // a pass is writing it
    Written,  // a pass wrote it whole from its origin
    Placed,   // copied from the installed version, with the listed digest when one is known
    Failed,   // a pass began it and gave up: whatever stands there must be written again
  };

  struct StagedFile {
    State state = State::Pending;
    std::optional<EntryOrigin> origin;  // what the last claim wrote it from
    uint64_t length = 0;                // the length written or placed
    std::optional<FileDigest> digest;   // read back from the disk once it was whole
  };

  // `files` (the release's list, null for none) must outlive the ledger.
  explicit StageLedger(const std::vector<manifest::ReleaseFile>* files);
  StageLedger(const StageLedger&) = delete;
  StageLedger& operator=(const StageLedger&) = delete;

  const ListedFiles& listed() const { return listed_; }

  // Takes the listed file at `key` for a pass about to write it from `origin`. False when it is
  // not listed, or some pass holds it, wrote it or placed it.
  bool claim(const std::string& key, EntryOrigin origin);

  // What the unpacking does with the listed file at `key` for its entry `origin`.
  enum class Take {
    Unlisted,  // no such listed file: the unpacking writes the entry under its own rules
    Unpack,    // now claimed by the unpacking, which writes it
    Keep,      // `keeps` accepted what stands there
    Wait,      // another pass still holds it; ask again once that pass has finished
  };
  // Decides, in one step that no pass can come between: a file no pass holds is kept when
  // `keeps` accepts its record, and otherwise claimed for the unpacking.
  Take take(const std::string& key, EntryOrigin origin,
            const std::function<bool(const StagedFile&)>& keeps);

  // The claimant wrote the file whole: `length` bytes.
  void written(const std::string& key, uint64_t length);
  // The claimant copied the file from the installed version; `digest` when it read it back.
  void placed(const std::string& key, uint64_t length, std::optional<FileDigest> digest);
  // The claimant gave the file up, perhaps half written.
  void failed(const std::string& key);
  // A digest read back from the disk, kept only when it is of the file as last written whole.
  void digested(const std::string& key, FileDigest digest);
  // Bytes some pass has just written to the stage.
  void wrote_bytes(uint64_t count) { bytes_in_stage_.fetch_add(count); }

  // Marks everything a pass that followed local headers wrote as not the package's (the
  // download it followed started over).
  void distrust_local_headers();
  // True when some file stands in the stage, or is being written, from a local header.
  bool holds_local_header_files() const;
  // True unless distrust_local_headers was called, and every file written from a local header
  // that `vouches` is asked about passes it.
  bool local_headers_vouched_for(const std::function<bool(const StagedFile&)>& vouches) const;

  // Forgets everything, once the stage has been emptied.
  void clear();

  State state(const std::string& key) const;
  // What the passes have written to the stage so far, half-written files included.
  uint64_t bytes_in_stage() const { return bytes_in_stage_.load(); }
  // The digests read back so far, by key.
  StagedDigests digests() const;

 private:
  StagedFile* find(const std::string& key);

  const ListedFiles listed_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, StagedFile> files_;
  bool local_headers_distrusted_ = false;
  std::atomic<uint64_t> bytes_in_stage_{0};
};

}  // namespace brackwen::install
