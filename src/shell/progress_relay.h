#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/job.h"

namespace brackwen::shell {

// The page script that announces `event` to the page as a "brackwen:progress" event on window,
// with the event's JSON object as its detail.
std::string progress_event_script(const job::ProgressEvent& event);

// Passes job progress on to the page without ever holding up the job: the job's thread only
// stores the latest event, and at most one task waits on the window's thread to send it. Events
// that come faster than the window's thread takes them are replaced, never queued.
class PageProgressRelay final : public job::ProgressSink {
 public:
  // `post_to_ui` runs a task on the window's thread and may be called from any thread;
  // `run_script` runs a script in the page and is only called on the window's thread.
  PageProgressRelay(std::function<void(std::function<void()>)> post_to_ui,
                    std::function<void(const std::string& script)> run_script);
  PageProgressRelay(const PageProgressRelay&) = delete;
  PageProgressRelay& operator=(const PageProgressRelay&) = delete;

  void on_progress(const job::ProgressEvent& event) override;

  // Sends nothing more, including an event whose task is still waiting. Window's thread only.
  void detach();

 private:
  struct Shared;
  std::function<void(std::function<void()>)> post_to_ui_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace brackwen::shell
