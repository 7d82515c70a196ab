#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/job.h"

namespace brackwen::devserver {

// Job progress for any number of listeners on other threads. The job's thread only stores the
// latest event and wakes the listeners; a listener that falls behind gets the latest event, not
// every one it missed.
class ProgressBroadcast final : public job::ProgressSink {
 public:
  // What a listener has seen so far.
  struct Cursor {
    std::uint64_t seen = 0;
  };

  // A cursor that has seen everything sent so far, so a new listener starts with the next event.
  Cursor subscribe();

  void on_progress(const job::ProgressEvent& event) override;

  // The JSON of the latest event after `cursor`, waiting up to `timeout` for one. Nothing when
  // none came in time or once the broadcast is closed.
  std::optional<std::string> next(Cursor& cursor, std::chrono::milliseconds timeout);

  // Wakes every listener and makes next() return nothing from now on.
  void close();
  bool closed();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t sequence_ = 0;
  std::string latest_json_;
  bool closed_ = false;
};

}  // namespace brackwen::devserver
