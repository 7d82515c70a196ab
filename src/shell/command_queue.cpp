/*
 * One mutex guards the job list and both flags shared by callers and the worker; jobs run outside
 * it, so posting never waits for one to finish.
 */
#include "shell/command_queue.h"

#include <utility>

namespace brackwen::shell {

CommandQueue::CommandQueue() : worker_([this] { run(); }) {}

CommandQueue::~CommandQueue() { shut_down(); }

void CommandQueue::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void CommandQueue::shut_down() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_one();
  // A thread cannot join itself, so a call made from inside a job skips the wait.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

bool CommandQueue::shut_down_within(std::chrono::milliseconds grace) {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    jobs_.clear();
    wake_.notify_one();
    if (!idle_.wait_for(lock, grace, [this] { return !running_; })) return false;
  }
  shut_down();
  return true;
}

void CommandQueue::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      // Set under the same lock that takes the job, so shut_down_within cannot mistake a taken job
      // for idleness.
      running_ = true;
    }
    job();
    {
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    idle_.notify_all();
  }
}

}  // namespace brackwen::shell
