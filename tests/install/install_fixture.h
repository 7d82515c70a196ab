#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/manifest_records.h"
#include "support/temp_dir.h"

namespace brackwen::install::testing {

using brackwen::testing::ScopedEnv;
using brackwen::testing::TempDir;

// SHA-256 of `bytes` as 64 lowercase hex digits.
std::string sha256_hex(std::string_view bytes);

// One entry of a test package. A name ending in "/" is a directory entry.
struct PackageEntry {
  PackageEntry(std::string entry_name, std::string entry_data = {},
               std::optional<uint32_t> mode = std::nullopt, bool store = false)
      : name(std::move(entry_name)), data(std::move(entry_data)), unix_mode(mode), stored(store) {}

  std::string name;
  std::string data;
  std::optional<uint32_t> unix_mode;
  bool stored = false;  // deflate unless set
  bool data_descriptor = false;  // sizes and CRC-32 after the data instead of in the local header
};

// A ZIP archive of the entries in the given order.
std::string build_zip(const std::vector<PackageEntry>& entries);

// `size` bytes of text that deflate into something of a real size, so that entries span many
// reads; `seed` makes them differ.
std::string varied_text(size_t size, int seed);

// `size` bytes that do not compress, so that a share of the files is the same share of the
// package; `seed` makes them differ.
std::string noise(uint32_t seed, size_t size);

// Flips one byte of `needle`'s first occurrence, so a stored entry no longer matches its CRC-32.
void corrupt_first(std::string& zip, std::string_view needle);

// The manifest's file list for the given entries (path, size, digest), directories left out.
nlohmann::json listed_files(const std::vector<PackageEntry>& entries);
// The same list as the launcher reads it.
std::vector<manifest::ReleaseFile> release_files_of(const std::vector<PackageEntry>& entries);

// A release whose package is `zip`, lying at `url`; the list names every file of `entries`.
nlohmann::json release_json(std::string_view version, const std::string& zip, std::string_view url,
                            const std::vector<PackageEntry>& entries,
                            std::string_view executable = "bin/game");

// A throwaway install root and a local manifest, with the launcher kept offline so that no
// test ever reaches beyond the machine.
class InstallSandbox {
 public:
  InstallSandbox();

  std::filesystem::path root() const { return dir_ / "root"; }
  std::filesystem::path site() const { return dir_ / "site"; }
  std::filesystem::path manifest_path() const { return site() / "manifest.local.json"; }
  std::filesystem::path versions() const { return root() / "game" / "versions"; }
  std::filesystem::path staging() const { return root() / "game" / "staging"; }
  std::filesystem::path state_file() const { return root() / "game" / "current.json"; }
  std::filesystem::path downloads() const { return root() / "launcher" / "downloads"; }

  // Writes the manifest with these releases (the first is the current one).
  void write_manifest(const std::vector<nlohmann::json>& releases) const;
  // Puts `zip` beside the manifest at releases/<name> and gives its "./releases/<name>" URL.
  std::string place_package(std::string_view name, const std::string& zip) const;
  // Writes a local package of `entries` at version `version` and makes it the only release.
  void use_local_release(std::string_view version, const std::vector<PackageEntry>& entries,
                         std::string_view executable = "bin/game") const;

 private:
  TempDir dir_;
  ScopedEnv root_env_;
  ScopedEnv manifest_env_;
  ScopedEnv offline_env_;
  ScopedEnv remote_env_;
};

// This process's count of bytes read ("rchar") or written ("wchar") through system calls so far,
// as Linux keeps it; nullopt where the system keeps none.
std::optional<uint64_t> process_io_bytes(std::string_view counter);

// Names in a directory, sorted; empty when it does not exist.
std::vector<std::string> list_names(const std::filesystem::path& directory);

// Every regular file below `directory` with its content, keyed by relative path with "/"
// between its names on every system.
std::map<std::string, std::string> tree_contents(const std::filesystem::path& directory);

// What a tree unpacked from the file entries of `entries` holds, as tree_contents gives it.
std::map<std::string, std::string> contents_of(const std::vector<PackageEntry>& entries);

}  // namespace brackwen::install::testing
