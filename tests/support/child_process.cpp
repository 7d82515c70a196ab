/*
 * Starts a program through the system's own call, CreateProcessW or posix_spawn, and keeps the
 * handle or id it gets back. Both halves follow the same states: the constructor sets started_,
 * wait_for_exit sets ended_, and the destructor acts only on a child that was started but never
 * waited for.
 */
#include "support/child_process.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/wide_text.h"
#include "platform/windows_command_line.h"
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

// POSIX leaves this declaration to the program. Passing it to posix_spawn gives the child the
// test's current environment, changes made by setenv included.
extern char** environ;
#endif

#include "platform/path_text.h"

namespace brackwen::testing {

#ifdef _WIN32
ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments) {
  const std::wstring command_line = platform::wide_from_utf8(
      platform::windows_command_line(platform::path_to_utf8(program), arguments));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // Under Wine on a freshly made prefix, starting a program has been seen to fail once without
  // the program being at fault; what the tests check is what the program does once started.
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts && !started_; ++attempt) {
    if (attempt > 0) ::Sleep(200);
    // CreateProcessW may write into the command line, so each attempt gets a fresh copy.
    std::wstring line = command_line;
    started_ = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                nullptr, &startup, &process) != 0;
    start_error_ = started_ ? 0 : ::GetLastError();
  }
  // After the last failed attempt start_error_ holds that attempt's error, and there are no
  // handles to close.
  if (!started_) return;
  ::CloseHandle(process.hThread);
  process_ = reinterpret_cast<long long>(process.hProcess);
}

long ChildProcess::wait_for_exit() {
  if (!started_ || ended_) return -1;
  const auto process = reinterpret_cast<HANDLE>(process_);
  DWORD code = 0;
  const bool known = ::WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 &&
                     ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  // The handle is closed by now, so the destructor must not use it again.
  ended_ = true;
  // long has 32 bits on Windows, so an exit code such as 0xC0000005 comes out negative, as
  // -1073741819.
  return known ? static_cast<long>(code) : -1;
}

ChildProcess::~ChildProcess() {
  if (!started_ || ended_) return;
  const auto process = reinterpret_cast<HANDLE>(process_);
  ::TerminateProcess(process, 1);
  ::WaitForSingleObject(process, INFINITE);
  ::CloseHandle(process);
}
#else
ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments) {
  std::vector<std::string> texts{program.string()};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers are taken once texts is complete, since a growing vector could move the strings
  // they point into.
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself instead of setting errno.
  start_error_ = static_cast<unsigned long>(
      ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ));
  started_ = start_error_ == 0;
  process_ = pid;
}

long ChildProcess::wait_for_exit() {
  if (!started_ || ended_) return -1;
  int status = 0;
  const bool reaped = ::waitpid(static_cast<pid_t>(process_), &status, 0) > 0;
  // A reaped id can be given to another process, so the destructor must no longer signal it.
  ended_ = true;
  // A child ended by a signal has no exit status and gives -1.
  return reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ChildProcess::~ChildProcess() {
  if (!started_ || ended_) return;
  ::kill(static_cast<pid_t>(process_), SIGKILL);
  ::waitpid(static_cast<pid_t>(process_), nullptr, 0);
}
#endif

}  // namespace brackwen::testing
