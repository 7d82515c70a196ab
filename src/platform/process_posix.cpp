#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/files.h"

extern char** environ;

namespace brackwen::platform {
namespace {

// Only async-signal-safe calls are allowed between fork and exec, since another thread of the
// launcher may hold a lock the child would wait on forever.
[[noreturn]] void report_and_exit(int fd, int error_number) {
  ssize_t ignored = ::write(fd, &error_number, sizeof error_number);
  (void)ignored;
  ::_exit(127);
}

int read_child_error(int fd) {
  int error_number = 0;
  size_t received = 0;
  auto* bytes = reinterpret_cast<char*>(&error_number);
  while (received < sizeof error_number) {
    const ssize_t count = ::read(fd, bytes + received, sizeof error_number - received);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    received += static_cast<size_t>(count);
  }
  return received == sizeof error_number ? error_number : 0;
}

}  // namespace

Status start_detached_process(const std::filesystem::path& program,
                              const std::vector<std::string>& arguments,
                              const std::optional<std::filesystem::path>& working_directory) {
  // The child changes directory before exec, so a relative program path must be fixed first.
  std::error_code error;
  const std::string program_text = std::filesystem::absolute(program, error).native();
  if (error) return fail(error.message());
  const std::string directory_text = working_directory ? working_directory->native() : "";

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // Exec closes the write end, so an empty read means the program is running; otherwise the
  // child sends its errno.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(system_error_text(errno));
  // Our standard output may be a pipe whose reader waits for every writer to close it: a program
  // that kept it would hold that reader for as long as it runs, and mix its text into ours.
  const int null_device = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_device < 0) {
    const int open_error = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return fail(system_error_text(open_error));
  }

  // No signal handler of ours may run in the child before exec.
  sigset_t all_signals, caller_mask;
  sigfillset(&all_signals);
  pthread_sigmask(SIG_SETMASK, &all_signals, &caller_mask);

  const pid_t middle = ::fork();
  if (middle == 0) {
    ::close(pipe_fds[0]);
    // A session of its own keeps the program alive when the launcher's terminal or process
    // group is signalled; the middle process exits at once so that init adopts the program.
    ::setsid();
    const pid_t program_pid = ::fork();
    if (program_pid < 0) report_and_exit(pipe_fds[1], errno);
    if (program_pid > 0) ::_exit(0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!directory_text.empty() && ::chdir(directory_text.c_str()) != 0) {
      report_and_exit(pipe_fds[1], errno);
    }
    for (int stream = 0; stream <= 2; ++stream) {
      if (::dup2(null_device, stream) < 0) report_and_exit(pipe_fds[1], errno);
    }
    ::execve(program_text.c_str(), argv.data(), environ);
    report_and_exit(pipe_fds[1], errno);
  }
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
  ::close(null_device);
  ::close(pipe_fds[1]);
  if (middle < 0) {
    ::close(pipe_fds[0]);
    return fail(system_error_text(fork_error));
  }

  const int child_error = read_child_error(pipe_fds[0]);
  ::close(pipe_fds[0]);
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (child_error != 0) return fail(system_error_text(child_error));
  return {};
}

long current_process_id() { return static_cast<long>(::getpid()); }

bool process_is_running(long process_id) {
  if (process_id <= 0) return false;
  return ::kill(static_cast<pid_t>(process_id), 0) == 0 || errno == EPERM;
}

Status make_executable(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(system_error_text(errno));
  mode_t mode = info.st_mode | S_IXUSR;
  if (mode & S_IRGRP) mode |= S_IXGRP;
  if (mode & S_IROTH) mode |= S_IXOTH;
  if (mode != info.st_mode && ::chmod(path.c_str(), mode & 07777) != 0) {
    return fail(system_error_text(errno));
  }
  return {};
}

bool process_runs_from(const std::filesystem::path& directory) {
  std::error_code error;
  const auto base = std::filesystem::weakly_canonical(directory, error);
  if (error) return false;
  const std::string prefix = base.native() + "/";
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().native();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Processes of other users (or ones that just ended) cannot be read, and are skipped.
    const auto lies_below = [&](const char* link) {
      std::error_code unreadable;
      const auto target = std::filesystem::read_symlink(it->path() / link, unreadable);
      return !unreadable && (target == base || target.native().rfind(prefix, 0) == 0);
    };
    // A game reads its data relative to where it works, which need not be where its program is.
    if (lies_below("exe") || lies_below("cwd")) return true;
  }
  return false;
}

}  // namespace brackwen::platform
