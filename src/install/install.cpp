#include "install/install.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/job.h"
#include "core/notes.h"
#include "core/text.h"
#include "install/cache_hygiene.h"
#include "install/install_session.h"
#include "install/io/background_flush.h"
#include "install/io/disk_space.h"
#include "install/source/file_reuse.h"
#include "install/source/package_source.h"
#include "install/source/ranged_package.h"
#include "install/stage/extraction.h"
#include "install/stage/file_checks.h"
#include "install/stage/streaming_unpack.h"
#include "install/stage/unpack_while_fetching.h"
#include "manifest/manifest_resolution.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "records/path_keys.h"
#include "store/install_state.h"
#include "store/paths.h"
#include "zip/zip_reader.h"

namespace brackwen::install {
namespace {

using std::filesystem::path;

constexpr std::string_view kRepairAction = "repair";
constexpr const char* kCloseGameMessage = "Close Brackwen before updating.";

Status create_directories(const path& directory, std::string_view failure) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return fail(std::string(failure) + error.message());
  return {};
}

// "", "." and ".." would name the versions directory or the game directory itself, which the
// swap and the pruning would then delete.
bool is_plain_directory_name(std::string_view name) {
  return !name.empty() && name != "." && name != "..";
}

Result<std::string> path_as_text(const path& directory) {
  // Text that does not give the same path back names some other directory.
  std::string text = store::path_display_text(directory);
  if (platform::path_from_utf8(text) != directory) {
    return fail("Path contains invalid UTF-8: " + text);
  }
  return text;
}

// Where this install stages its tree and where the tree goes.
struct StagePlan {
  path stage_dir;
  path final_dir;
};

// Names the stage and the final directory and checks that both lie in the install root;
// creates nothing, so that it can be done before the package has arrived.
Result<StagePlan> plan_stage(const std::string& version_dir) {
  BRACKWEN_TRY_ASSIGN(install_root, store::resolve_install_root());
  BRACKWEN_TRY_ASSIGN(versions, store::versions_dir());
  BRACKWEN_TRY_ASSIGN(staging, store::staging_dir());
  BRACKWEN_TRY_ASSIGN(stage_name, store::staging_name(version_dir));
  StagePlan plan{store::join_path(staging, stage_name), store::join_path(versions, version_dir)};
  BRACKWEN_TRY(store::ensure_inside_install_root(plan.stage_dir, install_root));
  BRACKWEN_TRY(store::ensure_inside_install_root(plan.final_dir, install_root));
  return plan;
}

// Runs `task` on a thread of its own while `meanwhile` runs on this one (both on this one when no
// thread can be started), and gives what `task` gave once both are done.
Status alongside(const std::function<Status()>& task, const std::function<void()>& meanwhile) {
  std::future<Status> result;
  try {
    result = std::async(std::launch::async, task);
  } catch (const std::system_error&) {
    meanwhile();
    return task();
  }
  meanwhile();
  return result.get();
}

// Keeps what the streaming pass wrote when the package's directory vouches for it, and otherwise
// empties the stage: after stopping the pass, so that nothing writes there any more.
// `directory` is the package's directory, null when it cannot be read.
Status keep_vouched_stage(const zip::ZipArchive* directory, const path& stage_dir,
                          StreamingUnpack* streaming, StageLedger& ledger) {
  if (directory != nullptr && ledger.holds_local_header_files() &&
      directory_vouches_for_stage(ledger, *directory)) {
    return {};
  }
  if (streaming != nullptr) streaming->finish();
  ledger.clear();
  return remove_dir_if_present(stage_dir);
}

// The whole package an install reads, chosen once: its file with the directory as read once
// (null when it cannot be read, which the unpacking then reports), its size, and what is known of
// its own digest.
struct WholePackage {
  PackageFile file;
  const zip::ZipArchive* directory;
  uint64_t size;
  PackageVerdict& verdict;
};

// Fills the stage from the whole package and puts the checked tree in place: the versions and
// staging directories, the stage as the streaming pass left it (or fresh), the installed files
// that can be reused, and the unpacking of the rest. A failure takes the stage with it.
Result<InstalledRelease> install_whole_package(const WholePackage& package,
                                               const manifest::LauncherRelease& release,
                                               const StagePlan& plan, StageLedger& ledger,
                                               StreamingUnpack* streaming,
                                               const InstalledFiles& installed) {
  const zip::ZipArchive* const directory = package.directory;
  BRACKWEN_TRY(create_directories(plan.final_dir.parent_path(),
                                  "Could not create versions directory: "));
  BRACKWEN_TRY(create_directories(plan.stage_dir.parent_path(),
                                  "Could not create staging directory: "));
  BRACKWEN_TRY(keep_vouched_stage(directory, plan.stage_dir, streaming, ledger));
  BRACKWEN_TRY(create_directories(plan.stage_dir, "Could not create staging directory: "));
  if (release.package.files && directory != nullptr) {
    const auto& entries = directory->entries();
    stage_reused_files(plan.stage_dir, entries,
                       find_reusable_entries(entries, *release.package.files, installed), ledger);
  }
  auto staged = stage_release(package.file, plan.stage_dir, release, ledger, package.verdict, streaming);
  auto installed_release =
      staged ? commit_release(std::move(*staged), plan.stage_dir, release, plan.final_dir,
                              package.size)
             : Result<InstalledRelease>(fail(std::move(staged).error()));
  if (!installed_release) {
    std::error_code ignored;
    std::filesystem::remove_all(plan.stage_dir, ignored);
  }
  return installed_release;
}

// The listed files whose content the installed version already holds. They reach the stage as
// clones or second names of the installed files, which take no room.
uint64_t reusable_size(const manifest::ReleasePackage& package, const InstalledFiles& installed) {
  uint64_t total = 0;
  if (!package.files) return total;
  for (const auto& file : *package.files) {
    if (file.size && installed.count({*file.size, file.sha256}) != 0) total += *file.size;
  }
  return total;
}

uint64_t unpack_need(uint64_t unpacked_size) {
  return unpacked_size > UINT64_MAX - kUnpackHeadroom ? UINT64_MAX : unpacked_size + kUnpackHeadroom;
}

// What the archive says its entries unpack to.
uint64_t archive_unpacked_size(const zip::ZipArchive& archive) {
  uint64_t total = 0;
  for (const auto& entry : archive.entries()) {
    total = entry.uncompressed_size > UINT64_MAX - total ? UINT64_MAX
                                                         : total + entry.uncompressed_size;
  }
  return total;
}

// The remote package read by ranges, when that saves a download: some of its files are already
// installed and the server can send pieces. A release that could not fit even without a download
// goes the whole way, whose refusal is the one users know. `new_bytes` is what the listed files
// that cannot be reused add up to.
Result<std::optional<RangedPackage>> ranged_package_worth_reading(
    const manifest::ReleasePackage& package, const path& root, uint64_t new_bytes,
    const InstalledFiles& installed) {
  if (!net::is_http_url(package.url) || !package.files ||
      !shares_installed_files(*package.files, installed) ||
      !check_disk_space({{root, unpack_need(new_bytes)}})) {
    return std::optional<RangedPackage>();
  }
  return RangedPackage::open(package);
}

// True when the list vouches for every file the package holds: each is listed, at no more than
// a listed size, and no two reach the same path. Such a package needs no digest of its own, since
// nothing it can write escapes the check of every listed file.
bool list_covers_package(const ListedFiles& listed, const zip::ZipArchive& archive) {
  if (!entries_are_independent(archive.entries())) return false;
  return std::all_of(archive.entries().begin(), archive.entries().end(), [&](const zip::ZipEntry& entry) {
    if (entry.is_directory()) return true;
    const auto allowed = listed.allowed_size(records::relative_path_key(entry.name));
    return allowed && entry.uncompressed_size <= *allowed;
  });
}

// Fetched entries up to this size are kept in memory until they are unpacked; more go to a
// scratch file on the disk.
constexpr uint64_t kFetchedInMemoryLimit = 256u << 20;

// Where the entries fetched by ranges wait to be unpacked, at their offsets in a file of the
// package's length: a file held in memory where the system has them and the entries fit,
// otherwise a scratch file beside the stage (which the recovery empties after a crash). Kept in
// memory they are never written to the disk, so the install can flush the stage ahead as it grows
// without writing them out too.
class FetchedEntries final : public PackageInput {
 public:
  FetchedEntries(const RangedPackage& ranged, uint64_t package_size, uint64_t bytes, path scratch)
      : ranged_(ranged), package_size_(package_size), scratch_(std::move(scratch)),
        scratch_file_(scratch_) {
    if (bytes > kFetchedInMemoryLimit) return;
    if (auto file = platform::File::create_in_memory("brackwen-fetched-entries")) {
      in_memory_.emplace(std::move(*file));
    }
  }
  FetchedEntries(const FetchedEntries&) = delete;
  FetchedEntries& operator=(const FetchedEntries&) = delete;
  ~FetchedEntries() override { discard(); }

  bool in_memory() const { return in_memory_.has_value(); }

  // Fetches these entries beside those fetched before; `arrived` hears of each whole entry as
  // soon as it can be read, which only the entries held in memory tell.
  Status fetch(const std::vector<size_t>& needed,
               const std::function<void(size_t)>& arrived = nullptr) {
    if (in_memory_) return ranged_.fetch_entries(needed, *in_memory_, arrived);
    const auto existing =
        fetched_before_ ? platform::ExistingContent::Keep : platform::ExistingContent::Truncate;
    fetched_before_ = true;
    return ranged_.fetch_entries(needed, scratch_, existing);
  }

  Result<std::unique_ptr<zip::ZipSource>> open() const override {
    if (in_memory_) return zip::shared_file_source(*in_memory_, package_size_);
    return scratch_file_.open();
  }

  // The directory the ranged package read when it opened, over the fetched bytes.
  Result<zip::ZipArchive> read_directory() const override {
    BRACKWEN_TRY_ASSIGN(source, open());
    return ranged_.directory().with_source(std::move(source));
  }

  // Lets go of the fetched bytes.
  void discard() {
    in_memory_.reset();
    std::error_code ignored;
    std::filesystem::remove(scratch_, ignored);
  }

 private:
  const RangedPackage& ranged_;
  uint64_t package_size_;
  path scratch_;
  PackageFile scratch_file_;
  // Read from several unpacking threads at once, which leaves it as it is.
  mutable std::optional<platform::File> in_memory_;
  bool fetched_before_ = false;
};

// An install that copies what it can from the installed version and fetches only the entries it
// still lacks. Nothing is downloaded before the disk is known to hold what will be written:
// `new_bytes`, what the listed files that cannot be reused add up to.
Result<InstalledRelease> install_from_ranges(const RangedPackage& ranged,
                                             const manifest::LauncherRelease& release,
                                             const std::string& version_dir, const path& root,
                                             uint64_t new_bytes,
                                             const InstalledFiles& installed) {
  const auto& entries = ranged.entries();
  const auto reusable = find_reusable_entries(entries, *release.package.files, installed);
  std::vector<bool> reuse_candidate(entries.size(), false);
  for (const auto& candidate : reusable) reuse_candidate[candidate.entry] = true;
  std::vector<size_t> needed;
  for (size_t index = 0; index < entries.size(); ++index) {
    if (!entries[index].is_directory() && !reuse_candidate[index]) needed.push_back(index);
  }
  const uint64_t fetch_estimate = ranged.bytes_to_fetch(needed);
  BRACKWEN_TRY_ASSIGN(plan, plan_stage(version_dir));
  path scratch = plan.stage_dir;
  scratch += ".package";
  FetchedEntries fetched_entries(ranged, *release.package.size, fetch_estimate, scratch);
  const uint64_t fetched_on_disk = fetched_entries.in_memory() ? 0 : fetch_estimate;
  BRACKWEN_TRY(check_disk_space({{root, fetched_on_disk + unpack_need(new_bytes)}}));
  // Not with a scratch file on the same disk: it is deleted before the install's own flush, so
  // flushing it ahead would write it out for nothing and make its deletion wait for that.
  std::optional<BackgroundFlush> flushing_ahead;
  if (fetched_entries.in_memory()) flushing_ahead.emplace(root);
  BRACKWEN_TRY(create_directories(plan.final_dir.parent_path(),
                                  "Could not create versions directory: "));
  BRACKWEN_TRY(remove_dir_if_present(plan.stage_dir));
  BRACKWEN_TRY(create_directories(plan.stage_dir, "Could not create staging directory: "));
  // The changed entries arrive while the unchanged files are copied.
  job::plan(job::Phase::Download, fetch_estimate);
  job::begin(job::Phase::Download, fetch_estimate);
  StageLedger ledger(&*release.package.files);
  // Once the unchanged files are in place, each changed entry is unpacked as soon as all its
  // bytes are there, while later ones are still arriving. Only entries held in memory can be
  // read while the fetch goes on writing.
  std::optional<UnpackWhileFetching> early;
  if (fetched_entries.in_memory() && entries_are_independent(entries)) {
    early.emplace(fetched_entries, plan.stage_dir, ledger);
  }
  std::function<void(size_t)> arrived;
  if (early) arrived = [&early](size_t index) { early->arrived(index); };
  auto fetched = alongside([&] { return fetched_entries.fetch(needed, arrived); },
                           [&] {
                             stage_reused_files(plan.stage_dir, entries, reusable, ledger);
                             if (early) (void)early->start();
                           });
  if (early) early->stop_taking();
  // An installed file that no longer has its listed content is fetched too.
  std::vector<size_t> damaged;
  for (const auto& candidate : reusable) {
    if (ledger.state(candidate.key) != StageLedger::State::Placed) damaged.push_back(candidate.entry);
  }
  std::sort(damaged.begin(), damaged.end());
  if (fetched && !damaged.empty()) {
    job::begin(job::Phase::Download, ranged.bytes_to_fetch(damaged));
    fetched = fetched_entries.fetch(damaged);
  }
  if (fetched) job::end_phase();
  // Only the list vouches for entries fetched by ranges: the package's digest is never taken.
  KnownVerdict unchecked(/*verified=*/false);
  auto checked = fetched ? stage_release(fetched_entries, plan.stage_dir, release, ledger, unchecked,
                                         early ? &*early : nullptr)
                         : Result<StagedRelease>(fail(std::move(fetched).error()));
  // Done with the stage and the fetched entries before either goes.
  if (early) early->finish();
  // Gone before the flush, which would otherwise write a scratch file to the disk too.
  fetched_entries.discard();
  auto installed_release = checked ? commit_release(std::move(*checked), plan.stage_dir, release,
                                                    plan.final_dir, *release.package.size)
                                   : Result<InstalledRelease>(fail(std::move(checked).error()));
  if (!installed_release) {
    std::error_code ignored;
    std::filesystem::remove_all(plan.stage_dir, ignored);
  }
  return installed_release;
}

// The reply once the new version is in place, against the manifest the install followed. Only
// the package of the installed release is worth keeping in the download cache (`kept`, empty for
// none): an earlier one is never installed again from the cache, and a partial one belongs to a
// release not installed.
Result<status::LauncherStatus> installed_reply(std::string_view action,
                                              const manifest::LauncherManifest& manifest,
                                              const InstalledRelease& installed,
                                              const std::string& kept) {
  if (auto cache_dir = store::download_cache_dir()) prune_download_cache(*cache_dir, kept);
  status::StatusOutcome outcome{action == kRepairAction ? "Repair complete" : "Update installed",
                               installed.verified_files};
  return status::status_of(manifest, &installed.state, std::string(action), std::move(outcome));
}

// Removes the stage on the way out of an install (after a swap it is gone already), and the
// staging and game directories the streaming pass made for it, while the install has not come
// to the point where it makes them itself.
class StageCleanup {
 public:
  explicit StageCleanup(path stage)
      : stage_(std::move(stage)),
        had_staging_(stage_.empty() || platform::path_exists(stage_.parent_path())),
        had_game_(stage_.empty() || platform::path_exists(stage_.parent_path().parent_path())) {}
  StageCleanup(const StageCleanup&) = delete;
  StageCleanup& operator=(const StageCleanup&) = delete;
  void directories_are_wanted() { had_staging_ = had_game_ = true; }
  ~StageCleanup() {
    if (stage_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(stage_, ignored);
    if (!had_staging_) std::filesystem::remove(stage_.parent_path(), ignored);
    if (!had_game_) std::filesystem::remove(stage_.parent_path().parent_path(), ignored);
  }

 private:
  path stage_;
  bool had_staging_;
  bool had_game_;
};

// What an install settles before it looks for the package.
struct InstallPlan {
  std::string version_dir;
  path root;
  InstalledFiles installed;  // the installed version's files, read once for every use
  uint64_t listed_bytes = 0;
  uint64_t reused_bytes = 0;  // listed files the installed version already holds
  uint64_t new_bytes = 0;     // listed files that cannot be reused
};

// A release in place, and the name of the package file the download cache keeps for it (empty
// for none).
struct Installed {
  InstalledRelease release;
  std::string kept_package;
};

// The refusals that need neither the lock nor the package: gives the release's directory name.
Result<std::string> check_installable(const manifest::LoadedManifest& loaded) {
  if (loaded.manifest.releases.empty()) return fail("Launcher manifest has no releases.");
  const auto& release = loaded.manifest.releases.front();
  std::string version_dir = store::version_dir_name(release.version);
  if (!is_plain_directory_name(version_dir)) {
    return fail("Release version is not a valid directory name: " + release.version);
  }
  // An executable outside the release's directory would only be refused once the new version
  // had already replaced the installed one.
  if (auto executable = store::safe_join(platform::path_from_utf8(version_dir), release.package.executable);
      !executable) {
    return fail(std::move(executable).error());
  }
  BRACKWEN_TRY_ASSIGN(state, store::read_install_state());
  if (status::release_held_back(loaded, state ? &*state : nullptr)) {
    return fail("Could not verify the release server; the installed version " + state->version +
                " is newer than " + release.version + ".");
  }
  return version_dir;
}

// Under the lock: refuses while a game runs, makes room in the download cache, and measures what
// the release needs.
Result<InstallPlan> plan_install(const manifest::LauncherRelease& release, std::string version_dir) {
  // An install replaces the target version and prunes every other, so a game running from any
  // of them would lose its files underneath it.
  BRACKWEN_TRY_ASSIGN(versions, store::versions_dir());
  if (platform::process_runs_from(versions)) return fail(kCloseGameMessage);
  // What the install's end would remove from the download cache goes now, so that its room
  // counts as free below.
  if (auto cache_dir = store::download_cache_dir()) {
    clear_download_cache_for(*cache_dir, release.package);
  }
  InstallPlan plan;
  plan.version_dir = std::move(version_dir);
  plan.listed_bytes = release.package.files ? listed_size(*release.package.files) : 0;
  job::plan(job::Phase::Unpack, plan.listed_bytes);
  job::plan(job::Phase::Verify, plan.listed_bytes);
  job::plan(job::Phase::Install, 0);
  BRACKWEN_TRY_ASSIGN(root, store::resolve_install_root());
  plan.root = std::move(root);
  plan.installed = installed_files();
  plan.reused_bytes = reusable_size(release.package, plan.installed);
  plan.new_bytes = plan.listed_bytes - std::min(plan.listed_bytes, plan.reused_bytes);
  return plan;
}

// An install from the download cache's copy of the package, read once to unpack it. When it is
// the copy kept for the installed release and the list vouches for every file it holds, its own
// digest is never taken (as over ranges); otherwise that digest is taken beside the unpacking,
// which it stops once it fails, and files the list does not name wait for it. Once the copy has
// been read and would not do, this gives nullopt (with a note, unless it was simply another
// package), and the package is fetched instead.
Result<std::optional<Installed>> install_from_cached_copy(const CachedCopy& copy,
                                                          const manifest::LauncherRelease& release,
                                                          const InstallPlan& plan) {
  const path& package_file = copy.file;
  BRACKWEN_TRY_ASSIGN(package_file_size, check_package_metadata(package_file, release.package));
  BRACKWEN_TRY_ASSIGN(stage, plan_stage(plan.version_dir));
  auto directory = zip::open_zip_archive(package_file);
  if (!directory) return std::optional<Installed>();
  const uint64_t unpacked = std::max(plan.listed_bytes, archive_unpacked_size(*directory));
  BRACKWEN_TRY(check_disk_space(
      {{plan.root, unpack_need(unpacked - std::min(unpacked, plan.reused_bytes))}}));
  const BackgroundFlush flushing_ahead(plan.root);
  StageLedger ledger(release.package.files ? &*release.package.files : nullptr);
  std::optional<KnownVerdict> vouched_by_list;
  std::optional<PackageCheckThread> package_check;
  if (copy.recorded && list_covers_package(ledger.listed(), *directory)) {
    vouched_by_list.emplace(/*verified=*/false);
  } else {
    package_check.emplace(package_file, release.package);
  }
  PackageVerdict& verdict = vouched_by_list ? static_cast<PackageVerdict&>(*vouched_by_list)
                                            : *package_check;
  auto installed = install_whole_package({PackageFile(package_file, &*directory), &*directory,
                                          package_file_size, verdict},
                                         release, stage, ledger, nullptr, plan.installed);
  if (!installed) {
    if (job::stopped_by_cancel()) return fail(std::move(installed).error());
    if (!package_check || !package_check->failed()) {
      write_note("The cached package could not be installed, so it is fetched again: " +
                 installed.error());
    }
    return std::optional<Installed>();
  }
  return std::optional<Installed>(
      Installed{std::move(*installed), platform::path_to_utf8(package_file.filename())});
}

// An install from the whole package: downloaded (and unpacked as it arrives) or found on disk.
// `cache_matches` is false when the download cache's copy is known not to do.
Result<Installed> install_from_package(const manifest::LoadedManifest& loaded,
                                       const manifest::LauncherRelease& release,
                                       const InstallPlan& plan,
                                       std::optional<bool> cache_matches) {
  const BackgroundFlush flushing_ahead(plan.root);
  // A fresh download is unpacked into the stage as it arrives. The stage goes with the pass
  // unless the install moves it into place; a plan that fails is reported where it always was.
  const auto planned = plan_stage(plan.version_dir);
  StageCleanup cleanup(planned ? planned->stage_dir : path());
  StageLedger ledger(release.package.files ? &*release.package.files : nullptr);
  std::optional<StreamingUnpack> streaming;
  if (planned) streaming.emplace(planned->stage_dir, ledger);
  if (streaming) job::plan(job::Phase::Unpack, plan.listed_bytes, job::Timing::AlongsideDownload);
  // The pass unpacks whatever arrives, reused files too.
  const uint64_t unpacked_while_fetching = streaming ? plan.listed_bytes : plan.new_bytes;
  BRACKWEN_TRY_ASSIGN(located, locate_package_file(loaded, release,
                                                   {{plan.root, unpack_need(unpacked_while_fetching)}},
                                                   streaming ? &*streaming : nullptr, cache_matches));
  const path& package_file = located.file;
  // What the package still needs runs while the install prepares and unpacks, and nothing is
  // verified, moved or recorded before it has passed. It comes first in the install's order, so
  // its failure outranks any later one.
  std::optional<PackageCheckThread> package_check;
  if (located.finish_storing) package_check.emplace(std::move(located.finish_storing));
  const auto first_failure = [&](std::string later) {
    if (package_check) {
      if (auto checked = package_check->wait(); !checked) return std::move(checked).error();
    }
    return later;
  };
  // A package that is missing or of the wrong size is refused before the game directories are
  // touched. Its digest reads all of it (unless a fresh download already read it back).
  const auto package_file_size = check_package_metadata(package_file, release.package);
  if (!package_file_size) return fail(first_failure(package_file_size.error()));
  if (!located.digest_checked) package_check.emplace(package_file, release.package);
  // The pass finishes the entry in hand while the rest is unpacked.
  if (streaming) streaming->stop_taking();
  // The package's directory, read once for the room it needs and for the unpacking; one that
  // cannot be read is reported by the unpacking.
  std::optional<zip::ZipArchive> directory;
  if (auto opened = zip::open_zip_archive(package_file)) directory.emplace(std::move(*opened));
  // What the pass already wrote is part of the tree, not more to find room for, and so are the
  // reused files; the pass may have written some of those, so only the larger of the two counts.
  const uint64_t unpacked =
      std::max(plan.listed_bytes, directory ? archive_unpacked_size(*directory) : uint64_t{0});
  const uint64_t in_place = std::max(plan.reused_bytes, ledger.bytes_in_stage());
  if (auto room = check_disk_space({{plan.root, unpack_need(unpacked - std::min(unpacked, in_place))}});
      !room) {
    return fail(first_failure(room.error()));
  }
  if (!planned) return fail(first_failure(planned.error()));
  cleanup.directories_are_wanted();
  KnownVerdict checked_already(/*verified=*/true);
  PackageVerdict& verdict = package_check ? static_cast<PackageVerdict&>(*package_check)
                                          : checked_already;
  const zip::ZipArchive* const read_directory = directory ? &*directory : nullptr;
  auto installed = install_whole_package(
      {PackageFile(package_file, read_directory), read_directory, *package_file_size, verdict},
      release, *planned, ledger, streaming ? &*streaming : nullptr, plan.installed);
  // Closed before anything may remove or replace the package file.
  directory.reset();
  if (!installed) return fail(first_failure(std::move(installed).error()));

  const auto cache_dir = store::download_cache_dir();
  const bool cached = cache_dir && package_file.parent_path() == *cache_dir;
  return Installed{std::move(*installed), cached ? platform::path_to_utf8(package_file.filename()) : ""};
}

// The install itself: the checks, the lock and the plan, then the package from the cheapest
// place that has it (the download cache's copy, the changed entries by ranges, the whole
// package), each later place taking over when an earlier one fails. install_release only turns a
// failure caused by a cancel request into the cancellation message.
Result<status::LauncherStatus> install_steps(std::string_view action, const InstallSession* held) {
  BRACKWEN_TRY_ASSIGN(loaded, manifest::load_launcher_manifest());
  BRACKWEN_TRY_ASSIGN(version_dir, check_installable(loaded));
  const auto& release = loaded.manifest.releases.front();
  // Refusals before this point write nothing, so they need no lock.
  std::optional<InstallSession> own_session;
  if (held == nullptr) {
    auto session = InstallSession::begin();
    if (!session) return fail(std::move(session).error());
    own_session.emplace(std::move(*session));
  }
  BRACKWEN_TRY_ASSIGN(plan, plan_install(release, std::move(version_dir)));
  const auto reply = [&](const Installed& installed) {
    return installed_reply(action, loaded.manifest, installed.release, installed.kept_package);
  };

  // Whatever stopped an earlier way, a later one may still install the release.
  std::optional<bool> cache_matches;
  if (const auto cached = cached_copy_of(release.package)) {
    BRACKWEN_TRY_ASSIGN(installed, install_from_cached_copy(*cached, release, plan));
    if (installed) return reply(*installed);
    cache_matches = false;
  }
  BRACKWEN_TRY_ASSIGN(ranged, ranged_package_worth_reading(release.package, plan.root,
                                                           plan.new_bytes, plan.installed));
  if (ranged) {
    auto installed = install_from_ranges(*ranged, release, plan.version_dir, plan.root,
                                         plan.new_bytes, plan.installed);
    if (installed) return reply(Installed{std::move(*installed), ""});
    if (job::stopped_by_cancel()) return fail(std::move(installed).error());
    write_note("Fetching only the changed files failed, so the whole package is downloaded: " +
               installed.error());
  }
  BRACKWEN_TRY_ASSIGN(installed, install_from_package(loaded, release, plan, cache_matches));
  return reply(installed);
}

}  // namespace

std::string cancelled_message(std::string_view action) {
  return action == kRepairAction ? "Repair cancelled." : "Installation cancelled.";
}

Result<status::LauncherStatus> install_game() { return install_release("install", nullptr); }

Result<status::LauncherStatus> install_release(std::string_view action, const InstallSession* held) {
  auto installed = install_steps(action, held);
  if (!installed && job::stopped_by_cancel()) return fail(cancelled_message(action));
  return installed;
}

Result<StagedRelease> stage_release(const PackageInput& input, const path& stage_dir,
                                    const manifest::LauncherRelease& release, StageLedger& ledger,
                                    PackageVerdict& verdict, EarlyPass* early) {
  const auto& package = release.package;
  auto extracted = extract_package(input, stage_dir, ledger, verdict, early);
  BRACKWEN_TRY(verdict.wait());
  BRACKWEN_TRY(extracted);
  BRACKWEN_TRY_ASSIGN(files, release_files(package));
  BRACKWEN_TRY(path_as_text(stage_dir));
  BRACKWEN_TRY_ASSIGN(check, verify_staged_files(stage_dir, files, ledger.digests()));
  if (!check.verified) return fail(kFilesNotVerified);
  // An executable outside the tree or absent from it is the status scan's to report.
  // A mode that cannot be changed shows up as a clear failure when the game is started.
  if (auto executable = store::safe_join(stage_dir, package.executable);
      executable && platform::is_regular_file(*executable)) {
    (void)platform::make_executable(*executable);
  }
  return StagedRelease{std::move(files), check.verified_files};
}

Result<InstalledRelease> commit_release(StagedRelease staged, const path& stage_dir,
                                        const manifest::LauncherRelease& release,
                                        const path& final_dir, uint64_t package_file_size) {
  const auto& package = release.package;
  // The tree must be on the disk before a record can name it: after a power loss, a record
  // naming a directory of empty files would be worse than the old version.
  job::begin(job::Phase::Install, 0);
  if (auto flushed = platform::flush_file_system(stage_dir); !flushed) {
    return fail("Could not flush installed files to disk: " + flushed.error());
  }
  if (job::cancel_requested()) return fail("Cancelled.");
  // A game may have been started since the check before the download. The swap would take the
  // tree it runs from only when that is the tree being replaced; any other version it runs from
  // is left by the pruning.
  if (platform::process_runs_from(final_dir)) return fail(kCloseGameMessage);
  // From the swap on, stopping halfway would leave less than either version: finish instead.
  job::pass_point_of_no_return();
  BRACKWEN_TRY(replace_version_directory(stage_dir, final_dir));

  BRACKWEN_TRY_ASSIGN(installed_at, store::unix_seconds_text());
  BRACKWEN_TRY_ASSIGN(game_dir, path_as_text(final_dir));
  store::InstallState state;
  state.version = release.version;
  state.installed_at = std::move(installed_at);
  state.game_dir = std::move(game_dir);
  state.executable = package.executable;
  state.package.file_name = package.file_name.value_or("");
  state.package.sha256 = package.sha256;
  state.package.size = package.size.value_or(package_file_size);
  state.files = std::move(staged.files);
  BRACKWEN_TRY(store::write_install_state(state));

  // The record names the new version: the install has happened, whatever follows. Reporting a
  // failure now would tell the player, and the piecewise path's fallback, to install it again.
  if (auto pruned = prune_versions(final_dir); !pruned) write_note(pruned.error());
  return InstalledRelease{std::move(state), staged.verified_files};
}

Status prune_versions(const path& keep) {
  BRACKWEN_TRY_ASSIGN(install_root, store::resolve_install_root());
  BRACKWEN_TRY_ASSIGN(versions, store::versions_dir());
  std::error_code error;
  if (!std::filesystem::is_directory(versions, error)) return {};

  path kept = std::filesystem::canonical(keep, error);
  if (error) kept = keep;

  const auto listing_failed = [](const std::error_code& code) {
    return fail("Could not read versions directory: " + code.message());
  };
  std::error_code listing;
  std::filesystem::directory_iterator entries(versions, listing);
  for (const std::filesystem::directory_iterator end; !listing && entries != end;
       entries.increment(listing)) {
    const auto status = entries->symlink_status(listing);
    if (listing) break;
    // Plain files, and links that might lead out of the tree, are left alone.
    if (!std::filesystem::is_directory(status)) continue;
    const path& candidate = entries->path();
    std::error_code unresolved;
    path resolved = std::filesystem::canonical(candidate, unresolved);
    if (unresolved) resolved = candidate;
    if (resolved == kept) continue;
    BRACKWEN_TRY(store::ensure_inside_install_root(candidate, install_root));
    // Removing it would pull the files from under the game; the recovery of a later install or
    // repair removes it once the game has ended.
    if (platform::process_runs_from(candidate)) {
      write_note("Kept " + store::path_display_text(candidate) + " while a running game uses it.");
      continue;
    }
    BRACKWEN_TRY(remove_dir_if_present(candidate));
  }
  if (listing) return listing_failed(listing);
  return {};
}

Status remove_dir_if_present(const path& directory) {
  std::error_code error;
  std::filesystem::remove_all(directory, error);
  if (error) return fail("Could not remove directory: " + error.message());
  return {};
}

// Puts the staged tree where the version belongs. An installed tree of the same name is first
// moved aside under a name the recovery knows rather than deleted, so that a rename that fails
// can put it back, and a launcher killed between the two renames has it put back by the next
// one: the working installation is never lost.
Status replace_version_directory(const path& stage_dir, const path& final_dir) {
  const path previous = store::join_path(
      stage_dir.parent_path(), store::previous_version_name(platform::path_to_utf8(final_dir.filename())));
  const bool replacing = platform::path_exists(final_dir);
  if (replacing) {
    BRACKWEN_TRY(remove_dir_if_present(previous));
    if (auto moved = platform::rename_path(final_dir, previous); !moved) {
      return fail("Could not move previous version aside: " + moved.error());
    }
  }
  if (auto moved = platform::rename_path(stage_dir, final_dir); !moved) {
    if (replacing) (void)platform::rename_path(previous, final_dir);
    return fail("Could not move install into place: " + moved.error());
  }
  if (auto flushed = platform::flush_directory(final_dir.parent_path()); !flushed) {
    return fail("Could not flush installed files to disk: " + flushed.error());
  }
  // The new version is in place; an old tree that will not go is the next recovery's to remove.
  if (replacing) {
    if (auto removed = remove_dir_if_present(previous); !removed) write_note(removed.error());
  }
  return {};
}

}  // namespace brackwen::install
