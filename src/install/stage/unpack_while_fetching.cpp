#include "install/stage/unpack_while_fetching.h"

#include <system_error>
#include <utility>

#include "core/job.h"
#include "zip/zip_reader.h"

namespace brackwen::install {

UnpackWhileFetching::UnpackWhileFetching(const PackageInput& package, std::filesystem::path stage,
                                         const std::vector<manifest::ReleaseFile>* listed)
    : package_(package), stage_(std::move(stage)), listed_(listed) {}

UnpackWhileFetching::~UnpackWhileFetching() {
  (void)stop_taking();
  (void)settle();
}

void UnpackWhileFetching::arrived(size_t index) {
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(index);
  }
  changed_.notify_all();
}

bool UnpackWhileFetching::start() {
  try {
    digester_.emplace(digests_);
    if (!digester_->start()) digester_.reset();
    thread_ = std::thread([this] { run(); });
    return true;
  } catch (const std::system_error&) {
    digester_.reset();
    return false;
  }
}

UnpackWhileFetching::Taken UnpackWhileFetching::stop_taking() {
  Taken taken;
  {
    std::lock_guard lock(mutex_);
    done_taking_ = true;
    taken.finished = finished_;
    taken.in_hand = in_hand_;
  }
  changed_.notify_all();
  return taken;
}

SettledEntries UnpackWhileFetching::settle() {
  (void)stop_taking();
  if (thread_.joinable()) thread_.join();
  if (digester_) {
    digester_->finish();
    digester_.reset();
  }
  std::lock_guard lock(mutex_);
  if (settled_) return {};
  settled_ = true;
  return SettledEntries{in_hand_finished_, std::move(digests_)};
}

void UnpackWhileFetching::run() {
  auto archive = package_.read_directory();
  if (!archive) return;
  EntryWriter writer(stage_, listed_, digester_ ? &*digester_ : nullptr);
  for (;;) {
    size_t index = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return done_taking_ || !ready_.empty(); });
      // Decided under the lock that stop_taking takes: once it has answered, the pass begins no
      // entry that its answer does not name.
      if (done_taking_ || job::cancel_requested()) return;
      index = ready_.front();
      ready_.pop_front();
      in_hand_ = index;
    }
    const bool finished = unpack(index, *archive, writer);
    std::lock_guard lock(mutex_);
    in_hand_.reset();
    if (!finished) return;
    // stop_taking may have named it as in hand already; then it is finished as that.
    if (done_taking_) {
      in_hand_finished_ = true;
      return;
    }
    finished_.push_back(index);
  }
}

bool UnpackWhileFetching::unpack(size_t index, const zip::ZipArchive& archive,
                                 EntryWriter& writer) {
  if (index >= archive.entries().size()) return false;
  const auto& entry = archive.entries()[index];
  // Names the usual unpacking refuses are left to it, so that it reports them.
  if (entry.raw_name.find('\0') != std::string::npos) return false;
  // Nothing vouches for a package fetched by ranges but the list.
  auto target = writer.admit(entry, PackageTrust::ListedOnly);
  if (!target) return false;
  auto reader = archive.open_entry(index);
  if (!reader) return false;
  auto written = writer.write(entry, *target, *reader, [](uint64_t, size_t) -> Status {
    if (job::cancel_requested()) return fail("stopped");
    return {};
  });
  return static_cast<bool>(written);
}

}  // namespace brackwen::install
