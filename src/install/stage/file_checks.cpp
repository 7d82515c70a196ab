#include "install/stage/file_checks.h"

#include <memory>
#include <optional>
#include <utility>

#include "core/job.h"
#include "install/io/sha256.h"
#include "platform/file_io.h"
#include "store/paths.h"

namespace brackwen::install {
namespace {

constexpr size_t kHashBufferSize = 65536;

}  // namespace

Result<uint64_t> digest_file_into(const std::filesystem::path& path, Sha256& digest,
                                  CountProgress count_progress) {
  auto file = platform::File::open_for_reading(path);
  if (!file) return fail("Could not open file for SHA256: " + file.error());
  std::unique_ptr<char[]> buffer(new char[kHashBufferSize]);
  uint64_t length = 0;
  for (;;) {
    auto count = file->read(buffer.get(), kHashBufferSize);
    if (!count) return fail("Could not read file for SHA256: " + count.error());
    if (*count == 0) break;
    digest.update(std::string_view(buffer.get(), *count));
    length += *count;
    if (count_progress == CountProgress::Yes) job::advance(*count);
    if (job::cancel_requested()) return fail("Cancelled.");
  }
  return length;
}

Result<FileDigest> digest_file(const std::filesystem::path& path, CountProgress count_progress) {
  Sha256 digest;
  BRACKWEN_TRY_ASSIGN(length, digest_file_into(path, digest, count_progress));
  return FileDigest{digest.finish_hex(), length};
}

Result<std::string> sha256_file(const std::filesystem::path& path, CountProgress count_progress) {
  BRACKWEN_TRY_ASSIGN(digest, digest_file(path, count_progress));
  return std::move(digest.sha256);
}

Result<bool> package_matches(const std::filesystem::path& path,
                             const manifest::ReleasePackage& package) {
  const auto size = regular_file_size(path);
  if (!size) return fail("Could not read package cache metadata: " + size.error());
  if (!*size) return false;
  if (package.size && *package.size != **size) return false;
  BRACKWEN_TRY_ASSIGN(digest, sha256_file(path, CountProgress::Yes));
  return digest == package.sha256;
}

Result<std::optional<uint64_t>> regular_file_size(const std::filesystem::path& path) {
  BRACKWEN_TRY_ASSIGN(info, platform::query_file(path));
  if (!info || info->kind != platform::FileInfo::Kind::Regular) return std::optional<uint64_t>();
  return std::optional<uint64_t>(info->size);
}

uint64_t listed_size(const std::vector<manifest::ReleaseFile>& files) {
  uint64_t total = 0;
  for (const auto& file : files) total += file.size.value_or(0);
  return total;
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
    const auto size = regular_file_size(path);
    if (!size) return fail("Could not read installed file metadata: " + size.error());
    if (!*size) return result;
    if (file.size && *file.size != **size) return result;
    BRACKWEN_TRY_ASSIGN(digest, sha256_file(path, CountProgress::Yes));
    if (digest != file.sha256) return result;
    ++result.verified_files;
  }
  result.verified = true;
  return result;
}

}  // namespace brackwen::install
