// Runs a program and makes one of its system calls fail: the Nth call of the chosen kinds, counted
// over every thread and child process of the program together, is answered with an error number
// or ends the calling process with SIGKILL, as a power cut would.
//
//   syscall_fault CALLS N {kill|EIO|ENOSPC|...} [--path TEXT] -- PROGRAM [ARGUMENTS...]
//
// CALLS is a comma-separated list of call names (openat,rename,...). With --path only calls whose
// file (a path argument, or what a descriptor argument names) ends in TEXT are counted. A seccomp
// filter sends the chosen calls to this process, which keeps the one count; all others run
// untouched. Exit status: the program's, 128 + the signal when it was killed, 125 when the program
// cannot be run under the filter here, 126 when the Nth call never came.

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kCannotRun = 125;
constexpr int kNeverReached = 126;

// Where a call's file is named: a path argument (with the descriptor it is relative to, or
// none), or a descriptor argument.
struct CallShape {
  int nr;
  int path_argument;       // -1: none
  int directory_argument;  // -1: relative to the working directory
  int fd_argument;         // -1: none
};

const std::map<std::string, CallShape>& known_calls() {
  static const std::map<std::string, CallShape> calls = {
#ifdef __NR_open
      {"open", {__NR_open, 0, -1, -1}},
#endif
#ifdef __NR_rename
      {"rename", {__NR_rename, 0, -1, -1}},
#endif
#ifdef __NR_mkdir
      {"mkdir", {__NR_mkdir, 0, -1, -1}},
#endif
#ifdef __NR_unlink
      {"unlink", {__NR_unlink, 0, -1, -1}},
#endif
#ifdef __NR_rmdir
      {"rmdir", {__NR_rmdir, 0, -1, -1}},
#endif
      {"openat", {__NR_openat, 1, 0, -1}},
      {"renameat", {__NR_renameat, 1, 0, -1}},
      {"renameat2", {__NR_renameat2, 1, 0, -1}},
      {"mkdirat", {__NR_mkdirat, 1, 0, -1}},
      {"unlinkat", {__NR_unlinkat, 1, 0, -1}},
      {"write", {__NR_write, -1, -1, 0}},
      {"pwrite64", {__NR_pwrite64, -1, -1, 0}},
      {"fsync", {__NR_fsync, -1, -1, 0}},
      {"fdatasync", {__NR_fdatasync, -1, -1, 0}},
      {"syncfs", {__NR_syncfs, -1, -1, 0}},
      {"ftruncate", {__NR_ftruncate, -1, -1, 0}},
      {"fallocate", {__NR_fallocate, -1, -1, 0}},
  };
  return calls;
}

struct Options {
  std::vector<CallShape> calls;
  long target = 0;
  std::optional<int> error_number;  // none: kill
  std::string path_text;
  char** program = nullptr;
};

std::optional<int> error_number_named(const std::string& name) {
  static const std::map<std::string, int> numbers = {
      {"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EROFS", EROFS}, {"EACCES", EACCES}, {"EDQUOT", EDQUOT}};
  const auto found = numbers.find(name);
  if (found == numbers.end()) return std::nullopt;
  return found->second;
}

std::optional<Options> parse(int argc, char** argv) {
  if (argc < 6) return std::nullopt;
  Options options;
  std::stringstream names(argv[1]);
  for (std::string name; std::getline(names, name, ',');) {
    const auto found = known_calls().find(name);
    if (found == known_calls().end()) {
      std::fprintf(stderr, "syscall_fault: unknown call %s\n", name.c_str());
      return std::nullopt;
    }
    options.calls.push_back(found->second);
  }
  options.target = std::strtol(argv[2], nullptr, 10);
  if (options.target <= 0) return std::nullopt;
  if (std::strcmp(argv[3], "kill") != 0) {
    options.error_number = error_number_named(argv[3]);
    if (!options.error_number) return std::nullopt;
  }
  int next = 4;
  if (std::strcmp(argv[next], "--path") == 0 && next + 1 < argc) {
    options.path_text = argv[next + 1];
    next += 2;
  }
  if (next + 1 >= argc || std::strcmp(argv[next], "--") != 0) return std::nullopt;
  options.program = argv + next + 1;
  return options;
}

// Every listed call goes to the supervisor; the rest are allowed.
std::vector<sock_filter> filter_for(const std::vector<CallShape>& calls) {
  std::vector<sock_filter> program;
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (const auto& call : calls) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(call.nr), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return program;
}

void send_descriptor(int socket, int fd) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  (void)::sendmsg(socket, &message, 0);
}

int receive_descriptor(int socket) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (::recvmsg(socket, &message, 0) <= 0) return -1;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

// Installs the filter and hands its listener over, then becomes the program.
[[noreturn]] void run_filtered(const Options& options, int socket) {
  auto program = filter_for(options.calls);
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(kCannotRun);
  const long listener = ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER,
                                  SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter);
  if (listener < 0) {
    std::fprintf(stderr, "syscall_fault: no seccomp listener here: %s\n", std::strerror(errno));
    ::_exit(kCannotRun);
  }
  send_descriptor(socket, static_cast<int>(listener));
  ::close(static_cast<int>(listener));
  ::close(socket);
  ::execvp(options.program[0], options.program);
  std::fprintf(stderr, "syscall_fault: cannot run %s: %s\n", options.program[0],
               std::strerror(errno));
  ::_exit(kCannotRun);
}

std::string read_link(const std::string& link) {
  char buffer[4096];
  const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
  return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

std::string read_string(pid_t thread, uint64_t address) {
  const std::string memory = "/proc/" + std::to_string(thread) + "/mem";
  const int fd = ::open(memory.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[4096] = {};
  const ssize_t length = ::pread(fd, buffer, sizeof buffer - 1, static_cast<off_t>(address));
  ::close(fd);
  return length > 0 ? std::string(buffer, ::strnlen(buffer, static_cast<size_t>(length))) : "";
}

// The file the call is about, as a whole path where it can be told.
std::string file_of(const CallShape& shape, const seccomp_notif& call) {
  const std::string process = "/proc/" + std::to_string(call.pid);
  if (shape.fd_argument >= 0) {
    return read_link(process + "/fd/" + std::to_string(static_cast<int>(call.data.args[shape.fd_argument])));
  }
  std::string path = read_string(static_cast<pid_t>(call.pid), call.data.args[shape.path_argument]);
  if (path.empty() || path.front() == '/') return path;
  const int directory =
      shape.directory_argument < 0 ? AT_FDCWD : static_cast<int>(call.data.args[shape.directory_argument]);
  const std::string base = directory == AT_FDCWD ? read_link(process + "/cwd")
                                                 : read_link(process + "/fd/" + std::to_string(directory));
  return base + "/" + path;
}

const CallShape* shape_of(const Options& options, int nr) {
  for (const auto& call : options.calls) {
    if (call.nr == nr) return &call;
  }
  return nullptr;
}

// Answers the program's calls until it has ended; gives true when the chosen call came.
bool supervise(const Options& options, int listener) {
  long count = 0;
  bool struck = false;
  for (;;) {
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return struck;
    }
    // Every process under the filter has ended.
    if (ready.revents & (POLLHUP | POLLERR)) return struck;
    seccomp_notif call{};
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) continue;
    seccomp_notif_resp answer{};
    answer.id = call.id;
    answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    const CallShape* shape = shape_of(options, call.data.nr);
    const bool counted = !struck && shape != nullptr &&
                         (options.path_text.empty() || file_of(*shape, call).ends_with(options.path_text));
    if (counted && ++count == options.target) {
      struck = true;
      if (!options.error_number) {
        // The call never runs: the process dies with it waiting.
        ::kill(static_cast<pid_t>(call.pid), SIGKILL);
        continue;
      }
      answer.flags = 0;
      answer.error = -*options.error_number;
    }
    (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: syscall_fault CALLS N {kill|EIO|ENOSPC|EROFS|EACCES|EDQUOT} "
                 "[--path TEXT] -- PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return kCannotRun;
  const pid_t child = ::fork();
  if (child < 0) return kCannotRun;
  if (child == 0) {
    ::close(sockets[0]);
    run_filtered(*options, sockets[1]);
  }
  ::close(sockets[1]);
  const int listener = receive_descriptor(sockets[0]);
  ::close(sockets[0]);
  const bool struck = listener >= 0 && supervise(*options, listener);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotRun) return kCannotRun;
  if (!struck) return kNeverReached;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
