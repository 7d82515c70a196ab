#include "package/file_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include <openssl/evp.h>

#include "platform/files.h"
#include "store/paths.h"

namespace brackwen::package {
namespace {

constexpr size_t kHashBufferSize = 65536;

std::string hex_digest(const unsigned char* digest, unsigned int length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0x0F];
  }
  return text;
}

// What a metadata query says: `regular` is false for a missing path or anything but a regular
// file; `error` holds the errno when the query itself failed.
struct RegularFileInfo {
  bool regular = false;
  uint64_t size = 0;
  int error = 0;
};

RegularFileInfo query_regular_file(const std::filesystem::path& path) {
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

Result<std::string> sha256_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Could not open file for SHA256: " + platform::system_error_text(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  std::unique_ptr<std::array<unsigned char, kHashBufferSize>> buffer(
      new std::array<unsigned char, kHashBufferSize>);
  for (;;) {
    const ssize_t count = ::read(fd, buffer->data(), buffer->size());
    if (count < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail("Could not read file for SHA256: " + platform::system_error_text(error));
    }
    if (count == 0) break;
    EVP_DigestUpdate(context.get(), buffer->data(), static_cast<size_t>(count));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  return hex_digest(digest, length);
}

Result<bool> package_matches(const std::filesystem::path& path,
                             const manifest::ReleasePackage& package) {
  const auto info = query_regular_file(path);
  if (info.error != 0) {
    return fail("Could not read package cache metadata: " + platform::system_error_text(info.error));
  }
  if (!info.regular) return false;
  if (package.size && *package.size != info.size) return false;
  BRACKWEN_TRY_ASSIGN(digest, sha256_file(path));
  return digest == package.sha256;
}

Result<std::vector<manifest::ReleaseFile>> release_files(const manifest::ReleasePackage& package) {
  if (!package.files) return fail("Release package file manifest is empty.");
  return *package.files;
}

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
    BRACKWEN_TRY_ASSIGN(digest, sha256_file(path));
    if (digest != file.sha256) return result;
    ++result.verified_files;
  }
  result.verified = true;
  return result;
}

}  // namespace brackwen::package
