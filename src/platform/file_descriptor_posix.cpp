/*
 * Closes the owned descriptor once: close() leaves -1 behind, which the destructor skips.
 */
#include "platform/file_descriptor.h"

#include <unistd.h>

namespace brackwen::platform {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::close() {
  const int result = ::close(fd_);
  fd_ = -1;
  return result;
}

}  // namespace brackwen::platform
