#include "install/stage/unpack_while_fetching.h"

#include <system_error>
#include <utility>

#include "core/job.h"
#include "store/paths.h"
#include "zip/zip_reader.h"

namespace brackwen::install {

UnpackWhileFetching::UnpackWhileFetching(const PackageInput& package, std::filesystem::path stage)
    : package_(package), stage_(std::move(stage)) {}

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
    buffer_ = std::make_unique<char[]>(kEntryCopyChunk);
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
  auto source = package_.open();
  if (!source) return;
  auto archive = zip::ZipArchive::read(std::move(*source));
  if (!archive) return;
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
    const bool finished = unpack(index, *archive);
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

bool UnpackWhileFetching::unpack(size_t index, const zip::ZipArchive& archive) {
  if (index >= archive.entries().size()) return false;
  const auto& entry = archive.entries()[index];
  // Names the usual unpacking refuses are left to it, so that it reports them.
  if (entry.raw_name.find('\0') != std::string::npos) return false;
  auto target = store::safe_join(stage_, entry.name);
  if (!target) return false;
  if (entry.is_directory()) return static_cast<bool>(directories_.ensure(target->native()));
  auto reader = archive.open_entry(index);
  if (!reader) return false;
  auto file = create_entry_file(directories_, *target, entry);
  if (!file) return false;
  auto copied = copy_entry_for_digest(*reader, *file, {buffer_.get(), kEntryCopyChunk},
                                      digester_ ? &*digester_ : nullptr, entry, *target,
                                      [](uint64_t) -> Status {
                                        if (job::cancel_requested()) return fail("stopped");
                                        return {};
                                      });
  return static_cast<bool>(copied);
}

}  // namespace brackwen::install
