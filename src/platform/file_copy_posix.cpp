/*
 * Duplicates files on Linux by clone, hard link or copy. copy_file_fast tries the FICLONE request,
 * then copy_file_range, then a read and write loop, and moves on only when unsupported() accepts
 * the error. Each later way starts with both file offsets still at 0, because the earlier one gave
 * up before moving a byte. clone_file takes the first way alone and insists on a new target, while
 * copy_file_fast overwrites an existing one.
 */
#include "platform/file_copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "platform/file_descriptor.h"
#include "platform/files.h"

namespace brackwen::platform {
namespace {

constexpr size_t kChunk = 256 * 1024;

// Errors that say "not this way on this file system or kernel", after which the next way is tried.
bool unsupported(int error) {
  // For example, EXDEV is the answer when the two files lie on different file systems, where plain
  // reads and writes still work.
  return error == EOPNOTSUPP || error == ENOTTY || error == EXDEV || error == EINVAL ||
         error == ENOSYS || error == EBADF || error == ETXTBSY || error == EPERM;
}

// In-kernel copy from the current offsets. Gives the bytes copied, or nullopt when the kernel
// refused before the first byte, so that plain reads and writes can take over.
Result<std::optional<uint64_t>> copy_in_kernel(int in, int out, uint64_t length) {
  // An empty source skips the loop and gives 0, not nullopt, so no other way is tried.
  uint64_t copied = 0;
  while (copied < length) {
    const ssize_t count = ::copy_file_range(in, nullptr, out, nullptr, length - copied, 0);
    if (count < 0) {
      if (errno == EINTR) continue;
      // Only a refusal before the first byte may hand over to another way; later the offsets have
      // moved, and the error is reported instead.
      if (copied == 0 && unsupported(errno)) return std::optional<uint64_t>();
      return fail(system_error_text(errno));
    }
    if (count == 0) break;  // the source ended early: it shrank
    copied += static_cast<uint64_t>(count);
  }
  return std::optional<uint64_t>(copied);
}

Result<uint64_t> copy_by_reading(int in, int out) {
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  uint64_t copied = 0;
  for (;;) {
    const ssize_t count = ::read(in, buffer.get(), kChunk);
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    if (count == 0) return copied;
    // A write may take fewer bytes than asked: if 100000 of 262144 go out, the next round starts
    // at byte 100000 and asks for 162144.
    for (ssize_t done = 0; done < count;) {
      const ssize_t written = ::write(out, buffer.get() + done, static_cast<size_t>(count - done));
      if (written < 0) {
        if (errno == EINTR) continue;
        return fail(system_error_text(errno));
      }
      done += written;
    }
    copied += static_cast<uint64_t>(count);
  }
}

// A clone of `in` into the new file at `to`; false when the file system cannot clone.
Result<bool> clone_into_new(int in, const std::filesystem::path& to, unsigned permissions) {
  // O_EXCL refuses an existing target, so the unlinks below clean up a file that this call
  // created.
  FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                            static_cast<mode_t>(permissions)));
  if (out.get() < 0) return fail(system_error_text(errno));
  if (::ioctl(out.get(), FICLONE, in) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int error = errno;
    ::unlink(to.c_str());
    if (unsupported(error)) return false;
    return fail(system_error_text(error));
  }
  if (out.close() != 0) {
    const int error = errno;
    ::unlink(to.c_str());
    return fail(system_error_text(error));
  }
  return true;
}

}  // namespace

Result<bool> clone_file(const std::filesystem::path& from, const std::filesystem::path& to,
                        unsigned permissions) {
  FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(system_error_text(errno));
  return clone_into_new(in.get(), to, permissions);
}

Status link_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return fail(system_error_text(errno));
  return {};
}

Result<uint64_t> copy_file_fast(const std::filesystem::path& from, const std::filesystem::path& to,
                                unsigned permissions) {
  FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(system_error_text(errno));
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return fail(system_error_text(errno));
  // Refused before the target is opened, so a wrong kind of source does not truncate an existing
  // file.
  if (!S_ISREG(info.st_mode)) return fail(system_error_text(EINVAL));
  FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                            static_cast<mode_t>(permissions)));
  if (out.get() < 0) return fail(system_error_text(errno));

  uint64_t copied = 0;
  if (::ioctl(out.get(), FICLONE, in.get()) == 0) {
    // FICLONE reports no byte count, so the size read beforehand stands in for it.
    copied = static_cast<uint64_t>(info.st_size);
  } else if (!unsupported(errno)) {
    return fail(system_error_text(errno));
  } else {
    BRACKWEN_TRY_ASSIGN(in_kernel, copy_in_kernel(in.get(), out.get(), static_cast<uint64_t>(info.st_size)));
    // An empty optional means the kernel refused at the start, and the loop below does the whole
    // copy.
    if (in_kernel) {
      copied = *in_kernel;
    } else {
      BRACKWEN_TRY_ASSIGN(read_copy, copy_by_reading(in.get(), out.get()));
      copied = read_copy;
    }
  }
  // The destructor would drop an error from close, so the target is closed here, where it can fail
  // the copy.
  if (out.close() != 0) return fail(system_error_text(errno));
  return copied;
}

}  // namespace brackwen::platform
