/*
 * Passes the latest progress event to waiting listeners through one mutex-guarded slot and a
 * sequence number, which next() compares with the listener's cursor.
 */
#include "devserver/progress_broadcast.h"

namespace brackwen::devserver {

ProgressBroadcast::Cursor ProgressBroadcast::subscribe() {
  std::lock_guard lock(mutex_);
  return Cursor{sequence_};
}

void ProgressBroadcast::on_progress(const job::ProgressEvent& event) {
  // Built before the lock is taken, so the formatting does not hold up listeners.
  std::string json = job::progress_event_json(event);
  {
    std::lock_guard lock(mutex_);
    latest_json_ = std::move(json);
    ++sequence_;
  }
  wake_.notify_all();
}

std::optional<std::string> ProgressBroadcast::next(Cursor& cursor, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, timeout, [&] { return closed_ || sequence_ != cursor.seen; });
  if (closed_ || sequence_ == cursor.seen) return std::nullopt;
  // A cursor at 3 with the sequence at 6 jumps to 6 and gets only the sixth event.
  cursor.seen = sequence_;
  return latest_json_;
}

void ProgressBroadcast::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
}

bool ProgressBroadcast::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace brackwen::devserver
