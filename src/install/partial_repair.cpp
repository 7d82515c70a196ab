#include "install/partial_repair.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/job.h"
#include "install/io/sha256.h"
#include "install/source/package_source.h"
#include "install/source/ranged_package.h"
#include "install/stage/entry_writer.h"
#include "install/stage/extraction.h"
#include "install/stage/file_checks.h"
#include "net/http_client.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "records/path_keys.h"
#include "store/paths.h"
#include "zip/zip_reader.h"

namespace brackwen::install {
namespace {

using std::filesystem::path;

// For each key, the last entry of that name: the one that wins when the package is unpacked.
std::unordered_map<std::string, size_t> entries_by_key(const std::vector<zip::ZipEntry>& entries) {
  std::unordered_map<std::string, size_t> found;
  for (size_t index = 0; index < entries.size(); ++index) {
    if (!entries[index].is_directory()) found[records::relative_path_key(entries[index].name)] = index;
  }
  return found;
}

// A scratch directory in the staging directory, removed with what is in it when it goes away.
class Scratch {
 public:
  static Result<Scratch> create(const path& game_dir) {
    BRACKWEN_TRY_ASSIGN(staging, store::staging_dir());
    BRACKWEN_TRY_ASSIGN(name, store::staging_name(platform::path_to_utf8(game_dir.filename()) + ".repair"));
    Scratch scratch(store::join_path(staging, name));
    if (auto made = platform::create_directories_shared(scratch.dir_); !made) {
      return fail("Could not create staging directory: " + made.error());
    }
    return scratch;
  }
  Scratch(Scratch&& other) noexcept : dir_(std::exchange(other.dir_, path())) {}
  Scratch& operator=(Scratch&&) = delete;
  Scratch(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  path file(const std::string& name) const { return store::join_path(dir_, name); }

 private:
  explicit Scratch(path dir) : dir_(std::move(dir)) {}
  path dir_;
};

// The entries of the damaged files fetched by range into the scratch directory, as an archive.
Result<zip::ZipArchive> fetched_entries(const RangedPackage& ranged,
                                        const std::vector<manifest::ReleaseFile>& damaged,
                                        const Scratch& scratch) {
  const auto by_key = entries_by_key(ranged.entries());
  std::vector<size_t> needed;
  for (const auto& file : damaged) {
    const auto found = by_key.find(records::relative_path_key(file.path));
    if (found == by_key.end()) return fail("the package has no entry for " + file.path);
    needed.push_back(found->second);
  }
  const uint64_t fetch_bytes = ranged.bytes_to_fetch(needed);
  job::plan(job::Phase::Download, fetch_bytes);
  job::begin(job::Phase::Download, fetch_bytes);
  const path scratch_package = scratch.file("package");
  BRACKWEN_TRY(ranged.fetch_entries(needed, scratch_package));
  job::end_phase();
  return zip::open_zip_archive(scratch_package);
}

// The package to restore from: a copy on disk read directly, else the needed entries fetched by
// range into the scratch directory.
Result<zip::ZipArchive> package_with(const manifest::LoadedManifest& loaded,
                                     const manifest::LauncherRelease& release,
                                     const std::vector<manifest::ReleaseFile>& damaged,
                                     const Scratch& scratch) {
  const auto& package = release.package;
  // Each restored file is held to its listed digest, so the copy needs no digest of its own.
  std::optional<path> on_disk;
  if (const auto cached = cached_copy_of(package)) on_disk = cached->file;
  if (!net::is_http_url(package.url)) {
    BRACKWEN_TRY_ASSIGN(local, locate_package_file(loaded, release));
    on_disk = local.file;
  }
  if (on_disk) {
    BRACKWEN_TRY(check_package_metadata(*on_disk, package));
    return zip::open_zip_archive(*on_disk);
  }
  auto opened = RangedPackage::open(package);
  if (!opened) return fail(std::move(opened).error());
  if (const auto& ranged = *opened) return fetched_entries(*ranged, damaged, scratch);
  return fail("the package can be neither read from disk nor fetched by ranges");
}

// Writes one entry to `temporary`, checked against its listed size and digest, and flushed to
// the disk so that the rename that follows can never expose a file without its content.
Status write_checked(const zip::ZipArchive& archive, size_t index,
                     const manifest::ReleaseFile& file, const path& temporary) {
  const auto& entry = archive.entries()[index];
  // The directory came from a package that may be a fetched tail nothing vouches for: the file
  // never grows past its listed size, whatever the entry claims.
  const uint64_t limit = file.size.value_or(entry.uncompressed_size);
  if (entry.uncompressed_size > limit) {
    return fail("the package's " + file.path + " is not the listed file");
  }
  BRACKWEN_TRY_ASSIGN(reader, archive.open_entry(index));
  BRACKWEN_TRY_ASSIGN(out, platform::File::open_for_writing(
                               temporary, platform::ExistingContent::Truncate,
                               entry_file_permissions(entry)));
  std::unique_ptr<char[]> buffer(new char[kEntryCopyChunk]);
  Sha256 digest;
  BRACKWEN_TRY_ASSIGN(length, copy_entry_bytes(reader, out, {buffer.get(), kEntryCopyChunk}, limit,
                                               [&](std::string_view bytes, uint64_t) -> Status {
                                                 if (job::cancel_requested()) return fail("Cancelled.");
                                                 digest.update(bytes);
                                                 job::advance(bytes.size());
                                                 return {};
                                               }));
  if ((file.size && *file.size != length) || digest.finish_hex() != file.sha256) {
    return fail("the package's " + file.path + " is not the listed file");
  }
  BRACKWEN_TRY(out.flush_data());
  return out.close();
}

Status restore(const path& game_dir, const manifest::LoadedManifest& loaded,
               const manifest::LauncherRelease& release,
               const std::vector<manifest::ReleaseFile>& damaged) {
  BRACKWEN_TRY_ASSIGN(root, store::resolve_install_root());
  BRACKWEN_TRY(store::ensure_inside_install_root(game_dir, root));
  std::vector<path> targets;
  for (const auto& file : damaged) {
    BRACKWEN_TRY_ASSIGN(target, store::safe_join(game_dir, file.path));
    targets.push_back(std::move(target));
  }
  BRACKWEN_TRY_ASSIGN(scratch, Scratch::create(game_dir));
  BRACKWEN_TRY_ASSIGN(archive, package_with(loaded, release, damaged, scratch));

  const auto by_key = entries_by_key(archive.entries());
  job::plan(job::Phase::Unpack, listed_size(damaged));
  job::begin(job::Phase::Unpack, listed_size(damaged));
  std::vector<path> temporaries;
  for (size_t i = 0; i < damaged.size(); ++i) {
    const auto found = by_key.find(records::relative_path_key(damaged[i].path));
    if (found == by_key.end()) return fail("the package has no entry for " + damaged[i].path);
    temporaries.push_back(scratch.file(std::to_string(i)));
    BRACKWEN_TRY(write_checked(archive, found->second, damaged[i], temporaries.back()));
  }
  job::end_phase();

  if (job::cancel_requested()) return fail("Cancelled.");
  job::pass_point_of_no_return();
  std::set<path> directories;
  for (size_t i = 0; i < damaged.size(); ++i) {
    BRACKWEN_TRY(platform::create_directories_shared(targets[i].parent_path()));
    BRACKWEN_TRY(platform::rename_path(temporaries[i], targets[i]));
    directories.insert(targets[i].parent_path());
  }
  for (const auto& directory : directories) BRACKWEN_TRY(platform::flush_directory(directory));
  if (auto executable = store::safe_join(game_dir, release.package.executable);
      executable && platform::is_regular_file(*executable)) {
    (void)platform::make_executable(*executable);
  }
  return {};
}

}  // namespace

Status repair_in_place(const store::InstallState& state, const manifest::LoadedManifest& loaded,
                       const manifest::LauncherRelease& release,
                       const std::vector<manifest::ReleaseFile>& damaged) {
  const path game_dir = platform::path_from_utf8(state.game_dir);
  // A running game keeps its files open: like the reinstall, the repair waits until it is closed.
  BRACKWEN_TRY_ASSIGN(versions, store::versions_dir());
  if (platform::process_runs_from(versions)) return fail("the game is running");
  BRACKWEN_TRY(restore(game_dir, loaded, release, damaged));

  // The others passed their check in this command, under the same lock.
  job::begin(job::Phase::Verify, listed_size(damaged));
  BRACKWEN_TRY_ASSIGN(check, verify_files(game_dir, damaged));
  if (!check.verified) return fail("the repaired files did not verify");
  job::end_phase();
  return {};
}

}  // namespace brackwen::install
