#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "install/stage/entry_writer.h"
#include "install/stage/extraction.h"
#include "install/stage/stage_ledger.h"
#include "install/stage/staged_digester.h"

namespace brackwen::install {

// Unpacks the entries of a piecewise fetch into the stage while later ones are still arriving:
// a thread takes each entry as soon as the fetch reports all its bytes there, claims its file in
// the stage's ledger, reads it through the archive's directory (so its sizes and CRC-32 are
// checked as in any unpacking) and reads the file back for its digest. It reports no progress:
// the unpacking that follows counts what it finished when its own phase begins, as it does for
// the streaming pass of a full download. Entries must be independent (no two reach the same
// path), since they land in arrival order.
class UnpackWhileFetching final : public EarlyPass {
 public:
  // `package` holds the directory and the fetched entries, and `ledger` the stage's record; both
  // must outlive this.
  UnpackWhileFetching(const PackageInput& package, std::filesystem::path stage, StageLedger& ledger);
  UnpackWhileFetching(const UnpackWhileFetching&) = delete;
  UnpackWhileFetching& operator=(const UnpackWhileFetching&) = delete;
  // Stops the pass and waits for it.
  ~UnpackWhileFetching() override;

  // From the fetching thread: every byte of entry `index` has arrived.
  void arrived(std::size_t index);
  // Starts taking the entries that have arrived and those that will. False when no thread
  // could be started; everything is then left to the unpacking.
  bool start();
  // Once this returns the pass claims no further file; it finishes the one in hand meanwhile,
  // without waiting here.
  void stop_taking();
  // Stops taking and waits for the pass and its digests.
  void finish() override;

 private:
  void run();
  // Unpacks one entry the pass has claimed; false when it could not, and the unpacking after
  // the fetch then does it and reports why.
  bool unpack(const zip::ZipEntry& entry, zip::ZipArchive& archive, std::size_t index,
              EntryWriter& writer);

  const PackageInput& package_;
  const std::filesystem::path stage_;
  StageLedger& ledger_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::size_t> ready_;
  bool done_taking_ = false;
  std::optional<StagedDigester> digester_;
  std::thread thread_;
};

}  // namespace brackwen::install
