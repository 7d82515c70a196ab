#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "install/io/file_follower.h"
#include "install/stage/file_checks.h"
#include "install/stage/stage_ledger.h"

namespace brackwen::install {

// Files at least this large are read back while they are written, so the last large file to
// finish does not leave its whole digest for the end.
inline constexpr uint64_t kFollowDigestSize = 16 << 20;

// A listed file that a worker is still writing, read back behind it as it grows.
struct GrowingFile {
  std::string key;
  std::filesystem::path file;
  uint64_t written = 0;  // bytes the writer has handed to the system so far
  bool closed = false;   // the writer is done; `written` is the final length
  // Only the digesting thread touches it.
  std::optional<FileFollower> follower;

  uint64_t read() const { return follower ? follower->offset() : 0; }
};

// Reads listed files back from disk while unpacking goes on, on a thread of its own: whole files
// as soon as they are closed, and large ones behind their writer, so that the check after
// unpacking finds their digests ready in the stage's ledger instead of reading everything again
// at the end.
class StagedDigester {
 public:
  using path = std::filesystem::path;

  // `ledger` must outlive the digester.
  explicit StagedDigester(StageLedger& ledger);
  StagedDigester(const StagedDigester&) = delete;
  StagedDigester& operator=(const StagedDigester&) = delete;
  ~StagedDigester();

  // False when no thread could be started; the check then digests every file itself.
  bool start();
  // A closed file to digest.
  void add(std::string key, path file);
  // A file that has just been created and is about to be written.
  std::shared_ptr<GrowingFile> follow(std::string key, path file);
  void grew(GrowingFile& growing, uint64_t written, bool closed);
  // A closed file of `length` bytes: small ones are cheaper read back by the caller than handed
  // over.
  void digest(std::string key, path file, uint64_t length);
  // Waits until everything handed over is digested; with `abandon` drops what is still waiting.
  void finish(bool abandon = false);

 private:
  bool has_work() const;
  void run();
  // Digests the bytes the writer has finished, up to `available`. False when the file cannot be
  // read as expected; its digest is then left to the check.
  bool read_behind(GrowingFile& growing, uint64_t available);
  // The digest once the writer has closed the file and every byte of it has been read.
  std::optional<FileDigest> finish_reading(GrowingFile& growing);
  static void close_reader(GrowingFile& growing);

  StageLedger& ledger_;
  std::unique_ptr<char[]> buffer_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::string, path>> complete_;
  std::vector<std::shared_ptr<GrowingFile>> growing_;
  bool closed_ = false;
  bool abandoned_ = false;
  std::thread thread_;
};

}  // namespace brackwen::install
