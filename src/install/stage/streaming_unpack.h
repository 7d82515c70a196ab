#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "install/io/download_watcher.h"
#include "install/stage/entry_writer.h"
#include "install/stage/extraction.h"
#include "install/stage/stage_ledger.h"
#include "install/stage/staged_digester.h"
#include "zip/zip_reader.h"

namespace brackwen::install {

// Unpacks a package into a stage while it downloads: a thread reads the data file behind the
// download, local header after local header, and unpacks each entry whose header gives its
// sizes as soon as its bytes are on disk, claiming each file in the stage's ledger with the
// header it was read from. It stops at the first entry it cannot place (a data descriptor hides
// the sizes, an unknown method, a name the stage refuses, a file the list does not allow or
// another pass holds) and when told that the download is over. Only a download that starts at its
// first byte is followed. Nothing it writes is trusted before directory_vouches_for_stage has
// held the ledger against the central directory.
class StreamingUnpack final : public DownloadWatcher, public EarlyPass {
 public:
  // `ledger` must outlive the pass.
  StreamingUnpack(std::filesystem::path stage, StageLedger& ledger);
  StreamingUnpack(const StreamingUnpack&) = delete;
  StreamingUnpack& operator=(const StreamingUnpack&) = delete;
  // Stops the pass.
  ~StreamingUnpack() override;

  void body_begins(const std::filesystem::path& data_file, uint64_t offset,
                   uint64_t final_size) override;
  void wrote(uint64_t length) override;

  // Tells the pass that no more bytes will come. Once this returns it claims no further file; it
  // finishes the one in hand meanwhile, without waiting here.
  void stop_taking();

  // What the pass does with entries it has not begun once the download is over.
  enum class Rest { LeaveToCaller, Unpack };

  // Tells the pass that no more bytes will come, lets it finish the entry in hand (and with
  // Rest::Unpack every later one it can), and waits for it and its digests.
  void finish(Rest rest);
  void finish() override { finish(Rest::LeaveToCaller); }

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
  StageLedger& ledger_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t written_ = 0;
  uint64_t waiting_for_ = 0;  // the length the pass waits for, 0 when it does not wait
  bool download_over_ = false;
  Rest rest_ = Rest::LeaveToCaller;
  // True once the pass followed a download and so may have written to the stage.
  bool started_ = false;
  // False once the bytes the pass read may not be the package's (the download started over).
  bool trustworthy_ = true;
  // Files the pass finished are read back beside it, not between its entries.
  std::optional<StagedDigester> digester_;
  std::thread thread_;
};

}  // namespace brackwen::install
