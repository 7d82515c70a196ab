/*
 * Checks files on disk against the sizes and SHA-256 digests a release lists. Each check asks for
 * the metadata first, which is cheap, and reads the content only when the file is regular and its
 * size does not already rule it out. Reading goes through digest_file_into, which feeds the digest
 * block by block, can advance the job's progress and stops on cancel. A file that is missing or
 * differs is an ordinary negative answer; an error means the question could not be settled.
 */
#include "package/file_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/job.h"
#include "package/sha256.h"
#include "platform/file_descriptor.h"
#include "platform/files.h"
#include "store/paths.h"

namespace brackwen::package {
namespace {

constexpr size_t kHashBufferSize = 65536;

// What a metadata query says: `regular` is false for a missing path or anything but a regular
// file; `error` holds the errno when the query itself failed.
struct RegularFileInfo {
  bool regular = false;
  uint64_t size = 0;
  int error = 0;
};

RegularFileInfo query_regular_file(const std::filesystem::path& path) {
  // stat follows symbolic links, so a link to a regular file counts as regular.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // A missing path is an answer, not a failure.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return {false, 0, errno};
  }
  if (!S_ISREG(info.st_mode)) return {};
  return {true, static_cast<uint64_t>(info.st_size), 0};
}

}  // namespace

// Adds the file's bytes to whatever `digest` already holds and leaves it unfinished, so a caller
// can go on with further bytes. After a failure the digest may hold part of the file and must not
// be used.
Result<uint64_t> digest_file_into(const std::filesystem::path& path, Sha256& digest,
                                  CountProgress count_progress) {
  platform::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return fail("Could not open file for SHA256: " + platform::system_error_text(errno));
  }
  std::unique_ptr<char[]> buffer(new char[kHashBufferSize]);
  uint64_t length = 0;
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer.get(), kHashBufferSize);
    if (count < 0) {
      // A signal that interrupts the read before any data came is no failure; the same read is
      // tried again.
      if (errno == EINTR) continue;
      return fail("Could not read file for SHA256: " + platform::system_error_text(errno));
    }
    if (count == 0) break;
    digest.update(std::string_view(buffer.get(), static_cast<size_t>(count)));
    length += static_cast<uint64_t>(count);
    if (count_progress == CountProgress::Yes) job::advance(static_cast<uint64_t>(count));
    if (job::cancel_requested()) return fail("Cancelled.");
  }
  return length;
}

Result<std::string> sha256_file(const std::filesystem::path& path, CountProgress count_progress) {
  Sha256 digest;
  BRACKWEN_TRY(digest_file_into(path, digest, count_progress));
  return digest.finish_hex();
}

Result<bool> package_matches(const std::filesystem::path& path,
                             const manifest::ReleasePackage& package) {
  const auto info = query_regular_file(path);
  if (info.error != 0) {
    return fail("Could not read package cache metadata: " + platform::system_error_text(info.error));
  }
  if (!info.regular) return false;
  // A package without a listed size is judged by its digest alone.
  if (package.size && *package.size != info.size) return false;
  BRACKWEN_TRY_ASSIGN(digest, sha256_file(path, CountProgress::Yes));
  return digest == package.sha256;
}

// Only an absent list fails here; a list that is present but empty is passed on, and verify_files
// refuses it.
Result<std::vector<manifest::ReleaseFile>> release_files(const manifest::ReleasePackage& package) {
  if (!package.files) return fail("Release package file manifest is empty.");
  return *package.files;
}

// Stops at the first file that does not match. If the third of five differs, the result comes back
// without `verified` being set and with two files counted; a path that safe_join refuses is an
// error instead.
Result<FileCheckResult> verify_files(const std::filesystem::path& base,
                                     const std::vector<manifest::ReleaseFile>& files) {
  if (files.empty()) return fail("Release package file manifest is empty.");
  FileCheckResult result;
  for (const auto& file : files) {
    BRACKWEN_TRY_ASSIGN(path, store::safe_join(base, file.path));
    const auto info = query_regular_file(path);
    if (info.error != 0) {
      return fail("Could not read installed file metadata: " +
                  platform::system_error_text(info.error));
    }
    if (!info.regular) return result;
    if (file.size && *file.size != info.size) return result;
    BRACKWEN_TRY_ASSIGN(digest, sha256_file(path, CountProgress::Yes));
    if (digest != file.sha256) return result;
    ++result.verified_files;
  }
  result.verified = true;
  return result;
}

}  // namespace brackwen::package
