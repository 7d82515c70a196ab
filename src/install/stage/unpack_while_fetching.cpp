/*
 * The fetching thread queues entry indexes and one worker thread turns them into staged files. An
 * index is popped and its file claimed under the mutex; with the mutex released, the entry goes
 * through admission and an archive reader to the writer, which also gets the digester if that
 * started. The stop flag shares the mutex and condition variable with the queue, so a stop ends
 * the worker's wait just as a new index does.
 */
#include "install/stage/unpack_while_fetching.h"

#include <system_error>
#include <utility>

#include "core/job.h"
#include "records/path_keys.h"
#include "zip/zip_reader.h"

namespace brackwen::install {

UnpackWhileFetching::UnpackWhileFetching(const PackageInput& package, std::filesystem::path stage,
                                         StageLedger& ledger)
    : package_(package), stage_(std::move(stage)), ledger_(ledger) {}

UnpackWhileFetching::~UnpackWhileFetching() { finish(); }

void UnpackWhileFetching::arrived(size_t index) {
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(index);
  }
  changed_.notify_all();
}

bool UnpackWhileFetching::start() {
  try {
    digester_.emplace(ledger_);
    if (!digester_->start()) digester_.reset();
    thread_ = std::thread([this] { run(); });
    return true;
  } catch (const std::system_error&) {
    // The digester is set up before the thread, so a thread that cannot be created leaves one
    // behind to drop here.
    digester_.reset();
    return false;
  }
}

void UnpackWhileFetching::stop_taking() {
  {
    std::lock_guard lock(mutex_);
    done_taking_ = true;
  }
  changed_.notify_all();
}

void UnpackWhileFetching::finish() {
  stop_taking();
  if (thread_.joinable()) thread_.join();
  // The worker's writer holds a plain pointer to the digester, so it may only be finished and
  // destroyed after the join. Resetting it makes a second call, such as the destructor's, do
  // nothing here.
  if (digester_) {
    digester_->finish();
    digester_.reset();
  }
}

void UnpackWhileFetching::run() {
  auto archive = package_.read_directory();
  if (!archive) return;
  EntryWriter writer(stage_, ledger_, digester_ ? &*digester_ : nullptr);
  for (;;) {
    size_t index = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return done_taking_ || !ready_.empty(); });
      // The stop is tested before the queue is read, so indexes still queued at that moment are
      // dropped unclaimed.
      if (done_taking_ || job::cancel_requested()) return;
      index = ready_.front();
      ready_.pop_front();
      if (index >= archive->entries().size()) return;
      const auto& entry = archive->entries()[index];
      // Claimed under the lock that stop_taking takes: once it has returned, the pass claims
      // nothing more. A file another pass holds or placed is its to finish.
      if (entry.is_directory() ||
          !ledger_.claim(records::relative_path_key(entry.name), EntryOrigin{entry, {}})) {
        continue;
      }
    }
    if (!unpack(archive->entries()[index], *archive, index, writer)) return;
  }
}

bool UnpackWhileFetching::unpack(const zip::ZipEntry& entry, zip::ZipArchive& archive, size_t index,
                                 EntryWriter& writer) {
  const std::string key = records::relative_path_key(entry.name);
  // Names the usual unpacking refuses are left to it, so that it reports them. Nothing vouches
  // for a package fetched by ranges but the list.
  auto target = entry.raw_name.find('\0') == std::string::npos
                    ? writer.admit(entry, PackageTrust::ListedOnly)
                    : Result<std::filesystem::path>(fail("unsafe name"));
  auto reader = target ? archive.open_entry(index) : Result<zip::ZipEntryReader>(fail(target.error()));
  if (!reader) {
    // run() has already claimed this file, so the ledger must hear that the claim came to nothing.
    ledger_.failed(key);
    return false;
  }
  auto written = writer.write(entry, *target, *reader, [](uint64_t, size_t) -> Status {
    if (job::cancel_requested()) return fail("stopped");
    return {};
  });
  return static_cast<bool>(written);
}

}  // namespace brackwen::install
