#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "install/io/download_watcher.h"
#include "install/stage/entry_writer.h"
#include "install/stage/extraction.h"
#include "install/stage/staged_digester.h"
#include "zip/zip_reader.h"

namespace brackwen::install {

// What the streaming pass left in its stage.
struct StreamedStage {
  // Entries unpacked whole and CRC-checked, as their local headers describe them.
  std::vector<zip::LocalEntry> entries;
  // An entry begun but not finished, whose file may stand in the stage half written.
  std::optional<zip::LocalEntry> unfinished;
  // True once the pass followed a download and so may have written to the stage.
  bool started = false;
  // False when the bytes the pass read may not be the package's (the download started over).
  bool trustworthy = true;
  uint64_t bytes_written = 0;
  // Digests of the finished files, read back from the disk once written.
  StagedDigests digests;
};

// Unpacks a package into a stage while it downloads: a thread reads the data file behind the
// download, local header after local header, and unpacks each entry whose header gives its
// sizes as soon as its bytes are on disk. It stops at the first entry it cannot place (a data
// descriptor hides the sizes, an unknown method, a name the stage refuses, a file the list does
// not allow) and when told that the download is over. Only a download that starts at its first byte is followed. Nothing it
// writes is trusted before confirm_streamed_entries has held it against the central directory.
class StreamingUnpack final : public DownloadWatcher {
 public:
  // Writes only what `listed` (the release's file list, which must outlive the pass) allows.
  StreamingUnpack(std::filesystem::path stage, const std::vector<manifest::ReleaseFile>* listed);
  StreamingUnpack(const StreamingUnpack&) = delete;
  StreamingUnpack& operator=(const StreamingUnpack&) = delete;
  // Stops the pass.
  ~StreamingUnpack() override;

  void body_begins(const std::filesystem::path& data_file, uint64_t offset,
                   uint64_t final_size) override;
  void wrote(uint64_t length) override;

  // What the pass does with entries it has not begun once the download is over.
  enum class Rest { LeaveToCaller, Unpack };

  // Tells the pass that no more bytes will come and lets it finish the entry in hand, without
  // waiting for it: what it finished so far, and that entry as `unfinished`; `bytes_written`
  // counts what that entry has written too. No digests yet; finish() gives them, with the end
  // of that entry.
  StreamedStage stop_taking();

  // Tells the pass that no more bytes will come, lets it finish the entry in hand (and with
  // Rest::Unpack every later one it can), and gives what it left in the stage.
  StreamedStage finish(Rest rest = Rest::LeaveToCaller);

 private:
  class GrowingSource;

  void run(std::filesystem::path data_file, uint64_t final_size);
  // Unpacks one entry found at `local`; false when the pass must stop.
  bool unpack(const zip::LocalEntry& local, const std::shared_ptr<zip::ZipSource>& source,
              EntryWriter& writer);
  // True when the pass must drop what it is doing (the bytes are no longer the package's, or
  // the job is cancelled).
  bool abandoned() const;
  // True when no further entry is to be begun.
  bool done_taking() const;
  bool done_taking_locked() const;

  const std::filesystem::path stage_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t written_ = 0;
  uint64_t waiting_for_ = 0;  // the length the pass waits for, 0 when it does not wait
  bool download_over_ = false;
  Rest rest_ = Rest::LeaveToCaller;
  StreamedStage result_;
  // Bytes of the entry in hand already in its file.
  std::atomic<uint64_t> in_hand_written_{0};
  // Files the pass finished are read back beside it, not between its entries.
  StagedDigests digests_;
  std::optional<StagedDigester> digester_;
  const ListedFiles listed_;
  std::thread thread_;
};

// For each entry of the central directory, whether the streaming pass already unpacked it exactly
// as the directory describes it (same name, local header offset, method, sizes and CRC-32, and
// no execute bits to apply). nullopt when something it wrote cannot be vouched for: a file the
// directory does not describe, or a stage the later unpacking could not simply complete. The
// stage must then be emptied and everything unpacked again.
std::optional<std::vector<bool>> confirm_streamed_entries(const StreamedStage& streamed,
                                                          const zip::ZipArchive& archive);

// The directory index of the entry the pass still had in hand, when the directory describes it
// exactly as the pass reads it and it has no execute bits: once the pass has finished it, it
// needs no unpacking again. nullopt otherwise, or when the pass had none in hand.
std::optional<size_t> entry_left_in_hand(const StreamedStage& streamed, const zip::ZipArchive& archive);

}  // namespace brackwen::install
