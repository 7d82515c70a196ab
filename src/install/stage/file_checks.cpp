/*
 * Reads files through SHA-256 and compares their sizes and digests with what a release lists.
 * digest_file_into does the reading, and the other digest functions wrap it. Both match checks
 * compare sizes first, so a file of the wrong size is turned down without being read.
 * check_in_parallel spreads the per-file check over a few threads that share two atomic indexes
 * and write to separate slots. verify_files and check_listed_files then walk those slots in list
 * order, so the failure they report is the first in the list, not the first in time.
 */
#include "install/stage/file_checks.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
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
    // A read of zero bytes is the end of the file. An empty file stops here at once, with length 0
    // and the digest of no bytes.
    if (*count == 0) break;
    digest.update(std::string_view(buffer.get(), *count));
    length += *count;
    if (count_progress == CountProgress::Yes) job::advance(*count);
    // Asked after each chunk, so a stop takes effect within 64 KiB of reading. Even a file whose
    // last chunk has just been read then fails instead of giving a digest.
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
  // A member of a local is not moved implicitly on return, so the move saves a copy of the string.
  return std::move(digest.sha256);
}

Result<bool> package_matches(const std::filesystem::path& path,
                             const manifest::ReleasePackage& package) {
  const auto size = regular_file_size(path);
  if (!size) return fail("Could not read package cache metadata: " + size.error());
  // The size has two layers: the outer one failed if the query failed, the inner one is empty when
  // no regular file stands there.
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
  // A list that is present but has no entries passes here; verify_files turns that case down
  // itself.
  if (!package.files) return fail("Release package file manifest is empty.");
  return *package.files;
}

unsigned disk_worker_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may give 0 when the count is unknown, and the clamp makes that 1. Two
  // cores give 2 and sixteen give 4.
  return std::clamp(cores, 1u, 4u);
}

namespace {

// True when the listed file stands under `base` with its size and digest.
Result<bool> file_is_intact(const std::filesystem::path& base, const manifest::ReleaseFile& file) {
  BRACKWEN_TRY_ASSIGN(path, store::safe_join(base, file.path));
  const auto size = regular_file_size(path);
  if (!size) return fail("Could not read installed file metadata: " + size.error());
  // A listing without a size goes straight on to the digest, which then decides alone.
  if (!*size || (file.size && *file.size != **size)) return false;
  BRACKWEN_TRY_ASSIGN(digest, sha256_file(path, CountProgress::Yes));
  return digest == file.sha256;
}

// Unchecked is the starting value, and it remains on files skipped after damage was found.
enum class Verdict : uint8_t { Unchecked, Intact, Damaged, Failed };

// Checks the listed files on several threads, each taking the next file of the list, so that one
// core digests while the other waits for the disk. With `stop_at_damage` no file after the first
// damaged one found is begun. Gives the verdict of each file and the failure of each that failed.
struct ParallelCheck {
  std::vector<Verdict> verdicts;
  std::vector<std::string> failures;
};

ParallelCheck check_in_parallel(const std::filesystem::path& base,
                                const std::vector<manifest::ReleaseFile>& files,
                                bool stop_at_damage) {
  // Both vectors get their full size before any thread starts, so they never reallocate. Each
  // thread writes only to the index it drew, which is why the slots need no lock.
  ParallelCheck check{std::vector<Verdict>(files.size(), Verdict::Unchecked),
                      std::vector<std::string>(files.size())};
  std::atomic<size_t> next{0};
  // The lowest index found damaged or failed; files.size() stands for none so far.
  std::atomic<size_t> first_bad{files.size()};
  const auto work = [&] {
    // The atomic increment hands each index to exactly one thread.
    for (size_t index = next++; index < files.size(); index = next++) {
      // Only files after the lowest bad one are skipped. If file 5 is bad, 6 onwards are no longer
      // begun, but a thread busy with file 3 finishes it and may lower the mark to 3. So every
      // file before the final mark has been checked.
      if (stop_at_damage && index > first_bad.load()) continue;
      auto intact = file_is_intact(base, files[index]);
      if (intact && *intact) {
        check.verdicts[index] = Verdict::Intact;
        continue;
      }
      if (intact) {
        check.verdicts[index] = Verdict::Damaged;
      } else {
        check.verdicts[index] = Verdict::Failed;
        check.failures[index] = std::move(intact).error();
      }
      // Lowers first_bad to index unless it is already as low. A failed exchange reloads seen:
      // with index 4 and seen 7 it tries to store 4, but if another thread stored 2 meanwhile, 4 <
      // 2 ends the loop.
      for (size_t seen = first_bad.load(); index < seen && !first_bad.compare_exchange_weak(seen, index);) {
      }
    }
  };
  std::vector<std::thread> helpers;
  // Counts from 1 because the calling thread works too. Four workers and three files make two
  // helpers, and a single file makes none.
  for (unsigned i = 1; i < disk_worker_count() && i < files.size(); ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer hands, same verdicts
    }
  }
  work();
  // The helpers use this function's locals by reference, so all must be joined before it returns.
  // Joining also makes their verdicts visible here.
  for (auto& helper : helpers) helper.join();
  return check;
}

}  // namespace

Result<FileCheckResult> verify_files(const std::filesystem::path& base,
                                     const std::vector<manifest::ReleaseFile>& files) {
  if (files.empty()) return fail("Release package file manifest is empty.");
  auto check = check_in_parallel(base, files, /*stop_at_damage=*/true);
  FileCheckResult result;
  for (size_t index = 0; index < files.size(); ++index) {
    if (check.verdicts[index] == Verdict::Failed) return fail(std::move(check.failures[index]));
    // The first entry that is not Intact is never Unchecked, since files are skipped only behind a
    // bad one. Intact, Intact, Damaged, Unchecked gives verified false and verified_files 2; a
    // failure further down the list is not reported.
    if (check.verdicts[index] != Verdict::Intact) return result;
    ++result.verified_files;
  }
  result.verified = true;
  return result;
}

ListCheck check_listed_files(const std::filesystem::path& base,
                             const std::vector<manifest::ReleaseFile>& files) {
  auto check = check_in_parallel(base, files, /*stop_at_damage=*/false);
  ListCheck result;
  result.intact.assign(files.size(), false);
  for (size_t index = 0; index < files.size(); ++index) {
    // Filled in after the threads are done, because vector<bool> packs its elements into shared
    // words that threads could not write separately. A file whose check failed counts as not
    // intact.
    result.intact[index] = check.verdicts[index] == Verdict::Intact;
    if (check.verdicts[index] == Verdict::Failed && !result.failed_at) {
      result.failed_at = index;
      result.failure = std::move(check.failures[index]);
    }
  }
  return result;
}

}  // namespace brackwen::install
