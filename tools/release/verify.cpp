/*
 * Checks a release package, or a launcher installer, against what the launcher manifest says about
 * it. Both public functions load the manifest first and return a failure if the check cannot
 * start; later findings are collected as problem texts, so one run can report several. For a
 * package, the file as a whole is checked for size and digest, then its zip entries are indexed by
 * the path they unpack to and compared with the listed files.
 */
#include "release/verify.h"

#include <map>
#include <memory>
#include <system_error>
#include <utility>

#include "core/json_text.h"
#include "install/io/sha256.h"
#include "install/source/package_source.h"
#include "install/stage/file_checks.h"
#include "platform/files.h"
#include "records/manifest_records.h"
#include "records/path_keys.h"
#include "store/paths.h"
#include "zip/zip_reader.h"

namespace brackwen::release {

using install::Sha256;
namespace {

namespace fs = std::filesystem;

// The match is case-sensitive, and `substr` simply shortens on a URL of fewer characters. Whatever
// fails it is treated as a local package.
bool is_http_url(std::string_view url) {
  return url.substr(0, 7) == "http://" || url.substr(0, 8) == "https://";
}

Result<manifest::LoadedManifest> load_manifest(const fs::path& path) {
  auto bytes = platform::read_file_bytes(path);
  if (!bytes) return fail("Could not read launcher manifest: " + bytes.error());
  auto document = parse_json_text(*bytes);
  if (!document) return fail("Could not parse launcher manifest: " + document.error());
  return manifest::parse_launcher_manifest(std::move(*document), path);
}

// Digests one entry's data; the reader checks its CRC-32 and size on the way.
Result<std::string> entry_digest(const zip::ZipArchive& archive, std::size_t index) {
  BRACKWEN_TRY_ASSIGN(reader, archive.open_entry(index));
  Sha256 digest;
  // One fixed 256 KiB buffer keeps memory use independent of the entry's size. A read may fill
  // only part of it, so just `count` bytes are digested; 0 marks the end.
  std::string buffer(256 * 1024, '\0');
  for (;;) {
    BRACKWEN_TRY_ASSIGN(count, reader.read(buffer.data(), buffer.size()));
    if (count == 0) break;
    digest.update({buffer.data(), count});
  }
  return digest.finish_hex();
}

void check_package_file(const fs::path& path, const manifest::ReleasePackage& package,
                        std::vector<std::string>& problems) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) {
    problems.push_back("Could not read package size: " + error.message());
    return;
  }
  // A wrong size does not stop the check: the digest is still compared and may add a second
  // problem. A manifest without a size skips only this step.
  if (package.size && *package.size != size) {
    problems.push_back("Package size mismatch. Expected " + std::to_string(*package.size) + ", got " +
                       std::to_string(size) + ".");
  }
  auto digest = install::sha256_file(path);
  if (!digest) {
    problems.push_back(digest.error());
  } else if (*digest != package.sha256) {
    problems.push_back("Package SHA256 mismatch. Expected " + package.sha256 + ", got " + *digest + ".");
  }
}

// Works in two passes: index the archive's entries by path key, then look up each listed file and
// the executable in that index. `package.files` must be set, since it is dereferenced without a
// test.
void check_entries(const zip::ZipArchive& archive, const manifest::ReleasePackage& package,
                   std::vector<std::string>& problems) {
  // Where each path lands when unpacked; the last entry of a name is the one that stays.
  std::map<std::string, std::vector<std::size_t>> by_path;
  const auto& entries = archive.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const zip::ZipEntry& entry = entries[i];
    // Only the success of the join matters; "game" is a placeholder for the install directory and
    // nothing is written. A rejected entry is left out of the index, so it cannot satisfy a listed
    // file.
    if (auto joined = store::safe_join("game", entry.name); !joined) {
      problems.push_back("Package entry would unpack outside the game directory: " + joined.error());
      continue;
    }
    if (entry.is_encrypted()) problems.push_back("Package entry is encrypted: " + entry.name);
    by_path[records::relative_path_key(entry.name)].push_back(i);
  }

  auto file_entry = [&](const std::string& path) -> std::optional<std::size_t> {
    const auto found = by_path.find(records::relative_path_key(path));
    // Uses `find` so that a lookup adds no empty list to the map. Each stored list was created by
    // a `push_back`, so `back()` has an element.
    if (found == by_path.end()) return std::nullopt;
    return found->second.back();
  };

  // Keyed by entry index, so listed paths that resolve to the same entry unpack it once. A failed
  // read is remembered as well.
  std::map<std::size_t, Result<std::string>> digests;
  for (const manifest::ReleaseFile& file : *package.files) {
    if (auto joined = store::safe_join("game", file.path); !joined) {
      problems.push_back("Listed file would lie outside the game directory: " + joined.error());
      continue;
    }
    const auto index = file_entry(file.path);
    if (!index) {
      problems.push_back("Listed file is missing from the package: " + file.path);
      continue;
    }
    const zip::ZipEntry& entry = entries[*index];
    if (entry.is_directory()) {
      problems.push_back("Listed file is a directory in the package: " + file.path);
      continue;
    }
    // With entries 2 and 5 under one key, this reports "2 times" and the checks below go on with
    // entry 5.
    if (const auto copies = by_path[records::relative_path_key(file.path)].size(); copies > 1) {
      problems.push_back("Listed file is in the package " + std::to_string(copies) + " times: " + file.path);
    }
    // Contents of another length cannot have the expected digest, so unpacking the entry is
    // skipped.
    if (file.size && *file.size != entry.uncompressed_size) {
      problems.push_back("Size mismatch for " + file.path + ". Expected " + std::to_string(*file.size) +
                         ", got " + std::to_string(entry.uncompressed_size) + ".");
      continue;
    }
    auto cached = digests.find(*index);
    if (cached == digests.end()) cached = digests.emplace(*index, entry_digest(archive, *index)).first;
    const Result<std::string>& digest = cached->second;
    if (!digest) {
      problems.push_back("Could not read package entry " + file.path + ": " + digest.error());
    } else if (*digest != file.sha256) {
      problems.push_back("SHA256 mismatch for " + file.path + ". Expected " + file.sha256 + ", got " +
                         *digest + ".");
    }
  }

  // Looked up on its own, because the executable need not be among the listed files.
  const auto executable = file_entry(package.executable);
  if (!executable || entries[*executable].is_directory()) {
    problems.push_back("Executable is not in the package: " + package.executable);
  }
}

}  // namespace

Result<VerifyReport> verify_release(const fs::path& manifest_path,
                                    const std::optional<fs::path>& package_file) {
  BRACKWEN_TRY_ASSIGN(loaded, load_manifest(manifest_path));
  if (loaded.manifest.releases.empty()) return fail("Launcher manifest has no releases.");
  // Both references point into `loaded`, which must stay alive and unmodified until the end;
  // `front()` relies on the emptiness test above.
  const manifest::LauncherRelease& release = loaded.manifest.releases.front();
  const manifest::ReleasePackage& package = release.package;

  VerifyReport report;
  report.version = release.version;
  // A package file given by the caller wins even when the manifest's URL is remote. Without one, a
  // remote URL is a failure, while a local package that cannot be located is a problem in the
  // report.
  if (package_file) {
    report.package_path = *package_file;
  } else if (is_http_url(package.url)) {
    return fail("The package is remote (" + package.url + "); name the package file to check.");
  } else {
    auto located = install::locate_package_file(loaded, release);
    if (!located) {
      report.problems.push_back(located.error());
      return report;
    }
    report.package_path = located->file;
  }
  if (!platform::is_regular_file(report.package_path)) {
    report.problems.push_back("Release package is missing: " + store::path_display_text(report.package_path));
    return report;
  }

  check_package_file(report.package_path, package, report.problems);
  if (!package.files || package.files->empty()) {
    report.problems.push_back("Release package file manifest is empty.");
  } else {
    report.listed_files = package.files->size();
  }
  // An archive that cannot be opened ends the check here, with the size and digest findings
  // already in the report.
  auto archive = zip::open_zip_archive(report.package_path);
  if (!archive) {
    report.problems.push_back("Could not read release package: " + archive.error());
    return report;
  }
  // Gives `check_entries` a file list it can dereference. With no listed files it still checks the
  // entry names and the executable.
  const manifest::ReleasePackage listed = [&] {
    manifest::ReleasePackage copy = package;
    if (!copy.files) copy.files.emplace();
    return copy;
  }();
  check_entries(*archive, listed, report.problems);
  return report;
}

Result<std::vector<std::string>> verify_launcher_installer(const fs::path& manifest_path,
                                                           const fs::path& installer) {
  BRACKWEN_TRY_ASSIGN(loaded, load_manifest(manifest_path));
  const auto& update = loaded.manifest.launcher_update;
  if (!update) return fail("The manifest has no launcherUpdate to check the installer against.");
  std::vector<std::string> problems;
  const std::string name = store::path_display_text(installer);
  std::error_code error;
  const auto size = fs::file_size(installer, error);
  // On error `file_size` returns the largest value of its type, not a real size, so this must
  // return before the comparison.
  if (error) {
    problems.push_back("Could not read launcher installer " + name + ": " + error.message());
    return problems;
  }
  if (update->size && *update->size != size) {
    problems.push_back("Launcher installer size mismatch. Expected " + std::to_string(*update->size) +
                       ", got " + std::to_string(size) + ".");
  }
  // Runs after a size mismatch too, so a replaced installer can yield two problems.
  auto digest = install::sha256_file(installer);
  if (!digest) {
    problems.push_back(digest.error());
  } else if (*digest != update->sha256) {
    problems.push_back("Launcher installer SHA256 mismatch. Expected " + update->sha256 + ", got " +
                       *digest + ".");
  }
  return problems;
}

}  // namespace brackwen::release
