#include "install/io/background_flush.h"

#include <system_error>
#include <utility>

#include "platform/files.h"

namespace brackwen::install {

BackgroundFlush::BackgroundFlush(std::filesystem::path root) : root_(std::move(root)) {
  if (!platform::file_system_flush_is_one_request()) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Without the head start the install's own flushes do all the work, as they would anyway.
  }
}

BackgroundFlush::~BackgroundFlush() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_requested_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BackgroundFlush::run() {
  std::unique_lock lock(mutex_);
  while (!stop_requested_.wait_for(lock, kInterval, [this] { return stopping_; })) {
    lock.unlock();
    (void)platform::flush_file_system(root_);
    lock.lock();
  }
}

}  // namespace brackwen::install
