#pragma once

namespace brackwen::platform {

// Owns one open file descriptor and closes it when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }

  // Closes now, so that a write error the system reports only at close is still seen.
  // Gives close()'s result; errno holds the reason on failure.
  int close();

 private:
  int fd_;
};

}  // namespace brackwen::platform
