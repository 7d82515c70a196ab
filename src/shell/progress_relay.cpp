#include "shell/progress_relay.h"

#include <mutex>
#include <optional>
#include <utility>

namespace brackwen::shell {

std::string progress_event_script(const job::ProgressEvent& event) {
  // The event's JSON holds only a phase name and numbers, so it is a plain script literal.
  return "window.dispatchEvent(new CustomEvent('brackwen:progress', {detail: " + job::progress_event_json(event) +
         "}));";
}

// Outlives the relay while a task for it waits on the window's thread.
struct PageProgressRelay::Shared {
  std::function<void(const std::string& script)> run_script;  // window's thread only
  std::mutex mutex;
  std::optional<std::string> latest_script;  // guarded by mutex
  bool task_waiting = false;                 // guarded by mutex

  void send_latest() {
    std::optional<std::string> script;
    {
      std::lock_guard lock(mutex);
      script.swap(latest_script);
      task_waiting = false;
    }
    if (script && run_script) run_script(*script);
  }
};

PageProgressRelay::PageProgressRelay(std::function<void(std::function<void()>)> post_to_ui,
                                     std::function<void(const std::string& script)> run_script)
    : post_to_ui_(std::move(post_to_ui)), shared_(std::make_shared<Shared>()) {
  shared_->run_script = std::move(run_script);
}

void PageProgressRelay::on_progress(const job::ProgressEvent& event) {
  std::string script = progress_event_script(event);
  bool post = false;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->latest_script = std::move(script);
    post = !std::exchange(shared_->task_waiting, true);
  }
  if (post) post_to_ui_([shared = shared_] { shared->send_latest(); });
}

void PageProgressRelay::detach() { shared_->run_script = nullptr; }

}  // namespace brackwen::shell
