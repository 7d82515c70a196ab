#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace brackwen::install {

// Flushes the file system of an install root every so often while an install writes to it, on a
// thread of its own. An install must flush everything it wrote before it records the new version;
// on disks whose cache flush costs a fixed wait per gigabyte written, that wait is then spread
// over the download and unpacking instead of all landing at the end. Only a head start: a failed
// flush here is not an error, the install's own flushes still decide. Does nothing where a flush
// of the whole file system is not one cheap request.
class BackgroundFlush {
 public:
  explicit BackgroundFlush(std::filesystem::path root);
  BackgroundFlush(const BackgroundFlush&) = delete;
  BackgroundFlush& operator=(const BackgroundFlush&) = delete;
  // Stops, after the flush in progress if any.
  ~BackgroundFlush();

 private:
  void run();

  // Long enough that a flush with nothing new to write costs next to nothing, short enough that
  // little is left for the install's own flush. Chosen with bench/install-benchmark: a 161 MB
  // install took a median 0.87 s flushing every 250 ms, 0.81 s every 100 ms, 0.80 s every 50 ms.
  static constexpr std::chrono::milliseconds kInterval{100};
  std::filesystem::path root_;
  std::mutex mutex_;
  std::condition_variable stop_requested_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace brackwen::install
