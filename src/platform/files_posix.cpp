/*
 * Does the file work with POSIX calls and turns errno into text wherever a Status or Result is
 * returned. A replacement is written and flushed under a temporary name, renamed over the target,
 * and made durable by flushing the directory. That order matters: renaming before the data is on
 * disk could leave the name pointing at missing content after a power loss.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_descriptor.h"
#include "platform/replacement_name.h"

namespace brackwen::platform {
namespace {

// write may take fewer bytes than asked: if 4 of 10 go out, the loop goes on with the remaining 6.
// EINTR means nothing was written, so the same bytes are tried again.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

enum class Durability { Cached, Flushed };

// The caller's extra flag decides what happens to an existing file: O_TRUNC empties it, O_EXCL
// refuses it.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes, int extra_flags,
                      Durability durability) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra_flags, 0644));
  if (fd.get() < 0) return fail(system_error_text(errno));
  BRACKWEN_TRY(write_all(fd.get(), bytes));
  if (durability == Durability::Flushed && ::fdatasync(fd.get()) != 0) {
    return fail(system_error_text(errno));
  }
  // Some file systems report a delayed write error only at close, so success has to wait for its
  // result.
  if (fd.close() != 0) return fail(system_error_text(errno));
  return {};
}

// Read-only access is enough for both fsync and syncfs, and it also lets a directory be opened.
Status sync_opened(const std::filesystem::path& path, int (*sync)(int)) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(system_error_text(errno));
  if (sync(fd.get()) != 0) return fail(system_error_text(errno));
  return {};
}

}  // namespace

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(system_error_text(errno));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    // Only a zero count means the end; a short read just goes round again.
    if (count == 0) break;
    bytes.append(buffer, static_cast<size_t>(count));
  }
  return bytes;
}

Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes) {
  return write_new_file(path, bytes, O_TRUNC, Durability::Cached);
}

Status replace_file_contents(const std::filesystem::path& path, std::string_view bytes) {
  BRACKWEN_TRY(place_file_contents(path, bytes));
  // A bare file name has an empty parent, which stands for the current directory. If this flush
  // fails, the new content is already in place under the name.
  return flush_directory(path.has_parent_path() ? path.parent_path() : ".");
}

Status place_file_contents(const std::filesystem::path& path, std::string_view bytes) {
  const auto temporary = replacement_temp_path(path);
  if (auto written = write_new_file(temporary, bytes, O_EXCL, Durability::Flushed); !written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int error = errno;
    ::unlink(temporary.c_str());
    return fail(system_error_text(error));
  }
  return {};
}

Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(system_error_text(errno));
  return {};
}

bool path_exists(const std::filesystem::path& path) {
  struct stat info {};
  // lstat looks at the link itself, which is why a dangling link counts as existing.
  return ::lstat(path.c_str(), &info) == 0;
}

Status flush_file_system(const std::filesystem::path& path) { return sync_opened(path, ::syncfs); }

bool file_system_flush_is_one_request() { return true; }

Status flush_directory(const std::filesystem::path& directory) {
  return sync_opened(directory, ::fsync);
}

Status create_private_file(const std::filesystem::path& path, std::string_view bytes) {
  // The mode is given at creation, so the file is at no moment open to group or others.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(system_error_text(errno));
  Status written = write_all(fd.get(), bytes);
  // A failed close counts as a failed write, so the file is removed in that case too.
  if (written && fd.close() != 0) written = fail(system_error_text(errno));
  // Only a file this call created is removed; O_EXCL already refused any other.
  if (!written) ::unlink(path.c_str());
  return written;
}

// Climbs to the nearest existing ancestor: with only /data present, /data/new/sub is judged by
// /data. A dangling link stops the climb, and stat then reports the error.
Status check_can_create_files_in(const std::filesystem::path& directory) {
  std::filesystem::path existing = directory.empty() ? "." : directory;
  while (!path_exists(existing) && existing.has_relative_path()) existing = existing.parent_path();
  // A relative path such as new/sub can climb to an empty path, meaning the current directory.
  if (existing.empty()) existing = ".";
  struct stat info {};
  if (::stat(existing.c_str(), &info) != 0) return fail(system_error_text(errno));
  if (!S_ISDIR(info.st_mode)) return fail(system_error_text(ENOTDIR));
  // The system answers for the caller's own rights and also for a file system mounted read-only.
  if (::access(existing.c_str(), W_OK | X_OK) != 0) return fail(system_error_text(errno));
  return {};
}

Result<DiskSpace> disk_space(const std::filesystem::path& path) {
  struct statvfs space {};
  struct stat info {};
  if (::statvfs(path.c_str(), &space) != 0 || ::stat(path.c_str(), &info) != 0) {
    return fail(system_error_text(errno));
  }
  // f_bavail leaves out blocks reserved for root and counts units of f_frsize: 1000 blocks of 4096
  // give 4,096,000 bytes. Widening before the multiplication keeps large disks from overflowing
  // narrower types.
  return DiskSpace{static_cast<uint64_t>(space.f_bavail) * static_cast<uint64_t>(space.f_frsize),
                   static_cast<uint64_t>(info.st_dev)};
}

bool is_regular_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace brackwen::platform
