#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "install/stage/entry_writer.h"
#include "install/stage/extraction.h"
#include "install/stage/staged_digester.h"

namespace brackwen::install {

// Unpacks the entries of a piecewise fetch into the stage while later ones are still arriving:
// a thread takes each entry as soon as the fetch reports all its bytes there, reads it through
// the archive's directory (so its sizes and CRC-32 are checked as in any unpacking) and reads
// the file back for its digest. It reports no progress: the unpacking that follows counts what
// it finished when its own phase begins, as it does for the streaming pass of a full download.
// Entries must be independent (no two reach the same path), since they land in arrival order.
class UnpackWhileFetching {
 public:
  // `package` holds the directory and the fetched entries; it must outlive this. Writes only what
  // `listed` (the release's file list, which must outlive this too) allows.
  UnpackWhileFetching(const PackageInput& package, std::filesystem::path stage,
                      const std::vector<manifest::ReleaseFile>* listed);
  UnpackWhileFetching(const UnpackWhileFetching&) = delete;
  UnpackWhileFetching& operator=(const UnpackWhileFetching&) = delete;
  // Stops the pass and waits for it.
  ~UnpackWhileFetching();

  // From the fetching thread: every byte of entry `index` has arrived.
  void arrived(std::size_t index);
  // Starts taking the entries that have arrived and those that will. False when no thread
  // could be started; everything is then left to the unpacking.
  bool start();

  struct Taken {
    std::vector<std::size_t> finished;     // unpacked whole; digests come with settle()
    std::optional<std::size_t> in_hand;  // begun and still being written
  };
  // No entry is begun after this; the one in hand is finished meanwhile, without waiting here.
  Taken stop_taking();
  // Waits for the pass: whether it finished the entry it had in hand, and the digests of the
  // files it wrote. Only the first call gives them.
  SettledEntries settle();

 private:
  void run();
  // False when the entry could not be unpacked; the unpacking after the fetch then does it and
  // reports why.
  bool unpack(std::size_t index, const zip::ZipArchive& archive, EntryWriter& writer);

  const PackageInput& package_;
  const std::filesystem::path stage_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::size_t> ready_;
  bool done_taking_ = false;
  std::vector<std::size_t> finished_;
  std::optional<std::size_t> in_hand_;
  bool in_hand_finished_ = false;
  bool settled_ = false;
  StagedDigests digests_;
  std::optional<StagedDigester> digester_;
  const ListedFiles listed_;
  std::thread thread_;
};

}  // namespace brackwen::install
