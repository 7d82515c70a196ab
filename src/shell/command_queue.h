#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace brackwen::shell {

// One worker thread that runs jobs one at a time in the order they were posted, so a long
// command never holds the window's thread and two commands never overlap.
class CommandQueue {
 public:
  using Job = std::function<void()>;

  CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;
  // Same as shut_down().
  ~CommandQueue();

  // Queues `job` behind every job posted before it. Ignored after shut_down().
  void post(Job job);

  // Drops the jobs that have not started, waits for the running one to return and stops the
  // thread. A job that is half way through writing files is allowed to finish.
  void shut_down();

  // Drops the jobs that have not started and waits at most `grace` for the running one. True when
  // the thread has stopped; false when the job still runs, and then the caller ends the process
  // without destroying the queue (the destructor would wait for the job after all).
  bool shut_down_within(std::chrono::milliseconds grace);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  bool running_ = false;
  std::condition_variable idle_;
  std::thread worker_;
};

}  // namespace brackwen::shell
