#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace brackwen::testing {

// A program the test starts and owns: while the object lives the program runs (until it ends by
// itself); then it is killed and waited for, so that no test leaves a process behind.
class ChildProcess {
 public:
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool started() const { return started_; }
  // Why the program could not be started: the system's error number (0 when it started).
  unsigned long start_error() const { return start_error_; }
  // Waits until the program ends and gives its exit status (on Windows the whole exit code);
  // -1 when it was never started or cannot be waited for.
  long wait_for_exit();

 private:
  bool started_ = false;
  bool ended_ = false;
  unsigned long start_error_ = 0;
  // The process handle on Windows, the process id elsewhere.
  long long process_ = 0;
};

}  // namespace brackwen::testing
