/*
 * Builds the test packages, the manifests that describe them and the sandbox they are installed
 * in, and reads back what an install left on disk. One list of entries is the source for the
 * archive, the listed sizes and digests, and the expected contents, so a test can compare a
 * directory tree with the entries it began from. Generated contents depend only on their seed and
 * size, which keeps archives and digests repeatable. Failures while building a package throw,
 * since a test can't go on without it.
 */
#include "install/install_fixture.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>

#include <openssl/evp.h>

#include "zip/zip_writer.h"

namespace brackwen::install::testing {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  // Two digits for each byte, high half first: 0xba becomes "ba".
  for (unsigned int i = 0; i < length; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0x0F];
  }
  return text;
}

std::string build_zip(const std::vector<PackageEntry>& entries) {
  std::string bytes;
  zip::ZipWriter writer(zip::string_zip_output(bytes));
  for (const auto& entry : entries) {
    zip::ZipEntryOptions options;
    options.name = entry.name;
    options.method = entry.stored ? zip::ZipMethod::stored : zip::ZipMethod::deflate;
    options.unix_mode = entry.unix_mode;
    options.data_descriptor = entry.data_descriptor;
    // A trailing slash marks a directory, whose data is ignored.
    const bool directory = !entry.name.empty() && entry.name.back() == '/';
    auto added = directory ? writer.add_directory(entry.name, entry.unix_mode)
                           : writer.add_entry(options, entry.data);
    if (!added) throw std::runtime_error("test zip: " + added.error());
  }
  // The archive is complete only after finish, which writes the directory of entries at its end.
  if (auto done = writer.finish(); !done) throw std::runtime_error("test zip: " + done.error());
  return bytes;
}

std::string varied_text(size_t size, int seed) {
  std::string bytes;
  // With seed 1 this gives "1,7920,5832," and so on; the resize then cuts the last number to the
  // exact size. Digits and commas alone leave deflate something to compress.
  for (size_t i = 0; bytes.size() < size; ++i) bytes += std::to_string((i * 7919 + seed) % 10007) + ",";
  bytes.resize(size);
  return bytes;
}

// Flips one bit of the first match in the raw archive, so 'a' becomes 'A' and no offset or length
// changes. The needle must appear there uncompressed, as the data of a stored entry does.
void corrupt_first(std::string& zip, std::string_view needle) {
  const auto at = zip.find(needle);
  if (at == std::string::npos) throw std::runtime_error("test zip: data not found");
  zip[at] = static_cast<char>(zip[at] ^ 0x20);
}

// Directories are left out, and size and digest are those of the unpacked data.
nlohmann::json listed_files(const std::vector<PackageEntry>& entries) {
  auto files = nlohmann::json::array();
  for (const auto& entry : entries) {
    if (!entry.name.empty() && entry.name.back() == '/') continue;
    files.push_back({{"path", entry.name}, {"size", entry.data.size()}, {"sha256", sha256_hex(entry.data)}});
  }
  return files;
}

std::string noise(uint32_t seed, size_t size) {
  // The standard fixes the sequence of mt19937, so a seed gives the same bytes on every platform,
  // and a shorter result is the start of a longer one.
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random() & 0xff);
  return bytes;
}

std::vector<manifest::ReleaseFile> release_files_of(const std::vector<PackageEntry>& entries) {
  std::vector<manifest::ReleaseFile> files;
  for (const auto& entry : entries) {
    if (entry.name.back() != '/') files.push_back({entry.name, entry.data.size(), sha256_hex(entry.data)});
  }
  return files;
}

// The package's digest and size come from zip but the file list from entries, so a caller can
// describe an archive that does not hold what is listed.
nlohmann::json release_json(std::string_view version, const std::string& zip, std::string_view url,
                            const std::vector<PackageEntry>& entries, std::string_view executable) {
  return {{"version", version},
          {"package",
           {{"url", url},
            {"sha256", sha256_hex(zip)},
            {"size", zip.size()},
            {"executable", executable},
            {"files", listed_files(entries)}}}};
}

InstallSandbox::InstallSandbox()
    : root_env_("BRACKWEN_INSTALL_ROOT", (dir_.path() / "root").string()),
      manifest_env_("BRACKWEN_LAUNCHER_MANIFEST", (dir_.path() / "site" / "manifest.local.json").string()),
      offline_env_("BRACKWEN_LAUNCHER_OFFLINE", std::string("1")),
      remote_env_("BRACKWEN_LAUNCHER_REMOTE_MANIFEST", std::nullopt) {}

void InstallSandbox::write_manifest(const std::vector<nlohmann::json>& releases) const {
  nlohmann::json manifest = {{"channelLabel", "Test"}, {"releases", releases}};
  brackwen::testing::write_file(manifest_path(), manifest.dump(2));
}

// Returns a relative URL, such as "./releases/brackwen-1.0.zip", ready to go into a manifest.
std::string InstallSandbox::place_package(std::string_view name, const std::string& zip) const {
  brackwen::testing::write_file(site() / "releases" / name, zip);
  return "./releases/" + std::string(name);
}

void InstallSandbox::use_local_release(std::string_view version,
                                       const std::vector<PackageEntry>& entries,
                                       std::string_view executable) const {
  // The archive comes first because the manifest needs its digest, size and URL.
  const std::string zip = build_zip(entries);
  const std::string url = place_package("game-" + std::string(version) + ".zip", zip);
  write_manifest({release_json(version, zip, url, entries, executable)});
}

std::optional<uint64_t> process_io_bytes(std::string_view counter) {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    // The key is read with its colon, hence the extra character: "wchar:" has 6 against 5 for
    // "wchar". The counters cover the whole process, so callers compare two readings. Where the
    // file can't be opened there is no value.
    if (key.size() == counter.size() + 1 && key.compare(0, counter.size(), counter) == 0) return value;
  }
  return std::nullopt;
}

std::vector<std::string> list_names(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  // A directory that does not exist sets error at once and gives an empty list.
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified, so sorting makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, std::string> contents_of(const std::vector<PackageEntry>& entries) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : entries) {
    if (entry.name.back() != '/') contents[entry.name] = entry.data;
  }
  return contents;
}

// Only regular files appear, so empty directories go unnoticed. Keys use forward slashes on every
// platform, which lets the map be compared with contents_of.
std::map<std::string, std::string> tree_contents(const std::filesystem::path& directory) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file()) {
      files[std::filesystem::relative(it->path(), directory).generic_string()] =
          brackwen::testing::read_file(it->path());
    }
  }
  return files;
}

}  // namespace brackwen::install::testing
