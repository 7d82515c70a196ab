#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "install/stage/file_checks.h"
#include "install/stage/stage_ledger.h"
#include "records/manifest_records.h"
#include "zip/zip_reader.h"
#include "zip/zip_source.h"

namespace brackwen::install {

// Where a package is unpacked from: its file, or a copy of the parts that are needed.
class PackageInput {
 public:
  virtual ~PackageInput() = default;
  // A source over the package for one reader; each unpacking thread opens its own. Fails with
  // "Could not open release package: " + reason.
  virtual Result<std::unique_ptr<zip::ZipSource>> open() const = 0;
  // The package's directory, over a source of its own. Fails as open() does, or with "Could not
  // read release package: " + reason.
  virtual Result<zip::ZipArchive> read_directory() const;
};

// A package file. `directory`, when given, is the file's directory as already read, which then
// is not read again; it must outlive this.
class PackageFile final : public PackageInput {
 public:
  explicit PackageFile(std::filesystem::path file, const zip::ZipArchive* directory = nullptr);
  Result<std::unique_ptr<zip::ZipSource>> open() const override;
  Result<zip::ZipArchive> read_directory() const override;

 private:
  std::filesystem::path file_;
  const zip::ZipArchive* directory_;
};

// What is known of the package's own digest, against the signed one, while it is unpacked.
class PackageVerdict {
 public:
  virtual ~PackageVerdict() = default;
  // True as soon as the check has failed, so that work resting on the package can stop.
  virtual bool failed() const = 0;
  // True once the package has passed, so that its own directory vouches for every entry.
  virtual bool passed_already() const = 0;
  // Waits for the check to end: true when the package passed it, false when its digest is never
  // taken. Fails with the check's message.
  virtual Result<bool> wait() = 0;
};

// A verdict known from the start: a package whose digest has passed, or one whose digest is never
// taken (entries fetched by ranges), which only the file list vouches for.
class KnownVerdict final : public PackageVerdict {
 public:
  explicit KnownVerdict(bool verified) : verified_(verified) {}
  bool failed() const override { return false; }
  bool passed_already() const override { return verified_; }
  Result<bool> wait() override { return verified_; }

 private:
  bool verified_;
};

// A pass that may still be writing to the stage when the unpacking begins: it holds at most the
// entry in hand, whose claim the ledger shows.
class EarlyPass {
 public:
  virtual ~EarlyPass() = default;
  // Begins no further entry, finishes (or gives up) the one in hand, and waits until the files it
  // wrote are read back.
  virtual void finish() = 0;
};

// Unpacks the package into `stage` through the entry writer, as if one entry after another in the
// order of the archive's directory: directories and the files the list allows at once, files it
// does not name or whose size it does not allow only once `verdict` says the package passed its
// digest (all in order after it when the order of entries matters). Entries are spread over the
// cores when no two of them can touch the same path, and listed files are digested into the
// ledger while later entries are still being unpacked. A listed file that the ledger shows
// standing in the stage as the directory's entry would write it is kept; one that `early` still
// holds is waited for after the rest, and unpacked then unless it was finished as the directory
// describes it. Fails with the message of the first failing entry in directory order: "Could not
// open release package: ", "Could not read release package: ", "Could not read package entry: ",
// the safe join's message, "Could not create package directory: ", "Could not write package
// file: " or "Could not extract package file: " + reason, or kEntryNotAllowed. Once the verdict
// has failed the unpacking stops early and fails. `early`, if given, has finished when this
// returns, whatever the outcome.
Status extract_package(const PackageInput& package, const std::filesystem::path& stage,
                       StageLedger& ledger, PackageVerdict& verdict, EarlyPass* early = nullptr);

// True when the package's directory vouches for every file the ledger shows written from a local
// header: the directory is one whose entries can land in any order, places an entry of the same
// name at each such header, and, for a file written whole, describes the same bytes (method,
// sizes, CRC-32, where the data starts). Otherwise the stage must be emptied and everything
// unpacked again.
bool directory_vouches_for_stage(const StageLedger& ledger, const zip::ZipArchive& archive);

// True when no two entries can reach the same path or one entry's file can stand where another
// needs a directory; only then does the order in which entries land not matter.
bool entries_are_independent(const std::vector<zip::ZipEntry>& entries);

// The file-list check of the staged tree, with the same verdicts and messages as verify_files,
// taking a file's digest and size from `digests` when a pass already read it back.
Result<FileCheckResult> verify_staged_files(const std::filesystem::path& stage,
                                            const std::vector<manifest::ReleaseFile>& files,
                                            const StagedDigests& digests);

}  // namespace brackwen::install
