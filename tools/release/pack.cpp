/*
 * Turns a build directory into a ZIP package and a launcher manifest whose first release describes
 * it. pack_release checks the options, reads the existing manifest and lists the tree before it
 * creates anything on disk, so bad input is refused early. pack_file then streams the listed files
 * through one shared buffer and digest into the archive, and the sizes and digests it returns
 * become the manifest's file list. Package and manifest are both staged under temporary names, and
 * an early return drops the staged files. The package is renamed first and the manifest, which
 * refers to it, second.
 */
#include "release/pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/text.h"
#include "install/io/sha256.h"
#include "install/stage/file_checks.h"
#include "platform/files.h"
#include "records/manifest_records.h"
#include "records/path_keys.h"
#include "release/output_file.h"
#include "store/paths.h"
#include "zip/zip_writer.h"

namespace brackwen::release {

using install::Sha256;
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Leaves room in a file name for the product prefix, ".zip" and the launcher's staging suffix.
constexpr std::size_t kMaxVersionLength = 200;
// Bytes asked for in one read. With full reads, a 600,000-byte file takes two of 262,144 bytes,
// one of 75,712 and a last one that returns zero.
constexpr std::size_t kReadBufferSize = 256 * 1024;
// Stands in when the manifest gives no usable product name.
constexpr std::string_view kDefaultProductPrefix = "brackwen";

std::string display(const fs::path& path) { return store::path_display_text(path); }

// One thing that goes into the package.
struct TreeItem {
  // Also the sort key, the ZIP entry name and the path in the manifest's file list, so the three
  // agree.
  std::string name;  // relative to the build directory, "/" between components
  fs::path path;
  bool directory = false;
  // The whole st_mode, file type bits included. For a symbolic link it is the target's mode.
  std::uint32_t mode = 0;
  // Size when the tree was listed; stays 0 for a directory. pack_file gives it to the writer as
  // the expected size but counts the bytes it reads itself.
  std::uint64_t size = 0;
};

// The launcher treats "\" as a separator and file lists are JSON text, so a name that holds one
// or is not UTF-8 would unpack or list differently from what was packed.
Status check_entry_name(const std::string& name) {
  // Tested first so that the backslash message below can quote the name as it is; this message has
  // to convert it before it can be shown.
  if (!is_valid_utf8(name)) {
    return fail("Cannot pack a file whose name is not valid UTF-8: " + to_valid_utf8(name));
  }
  if (name.find('\\') != std::string::npos) {
    return fail("Cannot pack a file whose name holds a backslash: " + name);
  }
  return {};
}

// Examines one path with lstat, so that a link is noticed, then for a link repeats the call with
// stat. The second call overwrites info, and from there on type, mode and size are those of the
// target.
Result<TreeItem> describe_tree_entry(const fs::path& path, std::string name) {
  BRACKWEN_TRY(check_entry_name(name));
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return fail("Could not read " + display(path) + ": " + platform::system_error_text(errno));
  }
  if (S_ISLNK(info.st_mode)) {
    // A link to a file is packed as the file it leads to: the launcher unpacks regular files only.
    if (::stat(path.c_str(), &info) != 0) {
      // These three codes mean that the link leads nowhere: the target is missing, a component of
      // its path is not a directory, or the links form a loop. Other codes, such as a denied
      // permission, are reported with the system's text.
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
        return fail("Cannot pack a broken symbolic link: " + name);
      }
      return fail("Could not read " + display(path) + ": " + platform::system_error_text(errno));
    }
    // The tree walk does not descend into linked directories, so accepting one would silently
    // leave out what it holds.
    if (S_ISDIR(info.st_mode)) return fail("Cannot pack a symbolic link to a directory: " + name);
  }
  TreeItem item;
  item.name = std::move(name);
  item.path = path;
  item.mode = static_cast<std::uint32_t>(info.st_mode);
  if (S_ISDIR(info.st_mode)) {
    item.directory = true;
  } else if (S_ISREG(info.st_mode)) {
    item.size = static_cast<std::uint64_t>(info.st_size);
  } else {
    // Sockets, devices and pipes end up here. Opening a pipe for reading later could block
    // forever. The message uses item.name because name has been moved from.
    return fail("Cannot pack " + item.name + ": it is not a regular file or a directory.");
  }
  return item;
}

// Every file under `root`, and every directory that holds no file, in byte order of their names.
Result<std::vector<TreeItem>> list_build_tree(const fs::path& root) {
  std::vector<TreeItem> items;
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, error);
  const fs::recursive_directory_iterator end;
  fs::path current = root;
  for (;;) {
    // Covers both the constructor and the increment at the bottom of the loop. It must come before
    // the end test: a failed increment also turns the iterator into the end iterator, and a
    // partial listing would pass for a complete one. current is the last path reached, or the root
    // if there was none.
    if (error) return fail("Could not list " + display(current) + ": " + error.message());
    if (it == end) break;
    current = it->path();
    BRACKWEN_TRY_ASSIGN(item, describe_tree_entry(current, current.lexically_relative(root).generic_string()));
    items.push_back(std::move(item));
    it.increment(error);
  }
  // Collects each proper prefix that ends before a slash: "a/b/c.txt" adds "a" and "a/b". An empty
  // directory "a/empty" likewise adds "a", so "a" loses its own entry while "a/empty" keeps one.
  std::unordered_set<std::string> parents;
  for (const TreeItem& item : items) {
    for (std::size_t slash = item.name.find('/'); slash != std::string::npos;
         slash = item.name.find('/', slash + 1)) {
      parents.insert(item.name.substr(0, slash));
    }
  }
  // Directories on the way to a file come with it; only empty ones need entries of their own.
  std::erase_if(items, [&](const TreeItem& item) { return item.directory && parents.count(item.name) != 0; });
  // Directory iteration has no defined order; sorting makes the order of archive entries and of
  // the manifest's list depend on the names alone. For example, "a-b" comes before "a/b" because
  // '-' is a smaller byte than '/'.
  std::sort(items.begin(), items.end(), [](const TreeItem& a, const TreeItem& b) { return a.name < b.name; });
  return items;
}

// True when `candidate` is `root` or lies below it, symbolic links resolved where they exist.
bool lies_inside(const fs::path& candidate, const fs::path& root) {
  std::error_code error;
  // The weak form resolves the part of the path that exists and normalizes the rest, so an output
  // directory that is yet to be created can be tested too.
  const fs::path resolved_candidate = fs::weakly_canonical(fs::absolute(candidate), error);
  if (error) return false;
  const fs::path resolved_root = fs::weakly_canonical(fs::absolute(root), error);
  if (error) return false;
  const fs::path relative = resolved_candidate.lexically_relative(resolved_root);
  // Compares whole components, not text. Against "/w/build", "/w/build/out" gives "out" and
  // "/w/build" itself gives ".", both inside; "/w/build2" gives "../build2", which is outside.
  return !relative.empty() && *relative.begin() != "..";
}

// The executable's path inside the package, "/" between components.
Result<std::string> executable_entry_name(const fs::path& build_dir, const std::string& executable,
                                          const std::vector<TreeItem>& items) {
  // Reduces the executable to a key relative to the build directory and looks for a listed file of
  // exactly that name. The message quotes the path as the user typed it, not the reduced form.
  const std::string not_found = "Executable is not a file in the build directory: " + executable;
  if (executable.empty()) return fail("Executable must not be empty.");
  std::string relative = executable;
  if (fs::path(executable).is_absolute()) {
    std::error_code error;
    // Both paths are compared as text after normalizing, without resolving links. With the build
    // directory "/w/build", "/w/build/bin/game" becomes "bin/game", while a path that begins with
    // ".." after this step lies outside and is refused.
    const fs::path root = fs::absolute(build_dir, error).lexically_normal();
    const fs::path inside = fs::path(executable).lexically_normal().lexically_relative(root);
    if (error || inside.empty() || *inside.begin() == "..") return fail(not_found);
    relative = inside.generic_string();
  }
  const std::string key = records::relative_path_key(relative);
  // A directory of the same name does not count. Since the key equals an entry name byte for byte,
  // the path written to the manifest is one that the package contains.
  const bool found = std::any_of(items.begin(), items.end(), [&](const TreeItem& item) {
    return !item.directory && item.name == key;
  });
  if (!found) return fail(not_found);
  return key;
}

// substr stops at the end of the text, so a URL shorter than the scheme compares unequal instead
// of failing. pack_release skips its check on the local disk when this returns true.
bool is_http_url(std::string_view url) {
  return url.substr(0, 7) == "http://" || url.substr(0, 8) == "https://";
}

// The package's path from the manifest's directory, "/" between components: the launcher looks
// it up beside a local manifest and resolves it against the URL of a fetched one.
std::string relative_package_url(const fs::path& manifest_dir, const fs::path& package_path) {
  // A bare file name such as "manifest.local.json" has an empty parent path, which here means the
  // current directory.
  const fs::path from = fs::absolute(manifest_dir.empty() ? fs::path(".") : manifest_dir).lexically_normal();
  const std::string relative =
      fs::absolute(package_path).lexically_normal().lexically_relative(from).generic_string();
  // For a manifest in "/r", a package in "/r/releases" gives "./releases/NAME.zip", and one in
  // "/o" gives "../o/NAME.zip", which already starts with dots and is left as it is.
  return relative.starts_with("../") ? relative : "./" + relative;
}

// Derives the start of the package's file name from productName. A missing or non-string member is
// no error and gives the default.
std::string product_prefix(const ordered_json& document) {
  const auto found = document.find("productName");
  if (found == document.end() || !found->is_string()) return std::string(kDefaultProductPrefix);
  std::string name = found->get<std::string>();
  // The lambda takes an unsigned char because tolower is undefined for negative values, which
  // bytes of non-ASCII text can have where char is signed.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  name = store::sanitize_name(name);
  // Checked after sanitizing, on what would really be used: a result without a letter or digit,
  // the empty one included, gives way to the default.
  const bool meaningful = std::any_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
  return meaningful ? name : std::string(kDefaultProductPrefix);
}

// The manifest as it is now, member order kept, or an empty object when there is none yet.
Result<ordered_json> read_existing_manifest(const fs::path& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  // Must come before the error test, because a missing file can set error as well. Having no
  // manifest is the normal state before the first pack.
  if (status.type() == fs::file_type::not_found) return ordered_json::object();
  if (error) return fail("Could not read launcher manifest: " + error.message());
  if (!fs::is_regular_file(status)) {
    return fail("Could not read launcher manifest: " + display(path) + " is not a file");
  }
  BRACKWEN_TRY_ASSIGN(bytes, platform::read_file_bytes(path));
  // This ordered form is what pack_release edits and writes back. The validator below gets a
  // separate plain json copy, whose sorted members do not affect the result.
  auto document = parse_ordered_json_text(bytes);
  if (!document) return fail("Could not parse launcher manifest: " + document.error());
  // Refuse to build on a manifest the launcher itself would refuse.
  BRACKWEN_TRY(manifest::parse_launcher_manifest(nlohmann::json(*document), path));
  return std::move(*document);
}

// One entry of the manifest's file list. The size is the number of bytes read while packing, so it
// belongs to the same data as the digest.
struct PackedFile {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
};

// Streams one file into the open archive and digests it in the same pass.
Result<PackedFile> pack_file(zip::ZipWriter& writer, const TreeItem& item, zip::ZipMethod method,
                             std::string& buffer, Sha256& digest) {
  // Follows a symbolic link, in keeping with the target's mode and size that the item carries.
  const int fd = ::open(item.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail("Could not open " + display(item.path) + ": " + platform::system_error_text(errno));
  }
  // Closes the descriptor on each way out, including the error returns below.
  const std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* owned) {
    ::close(*owned);
    delete owned;
  });
  zip::ZipEntryOptions options;
  options.name = item.name;
  options.method = method;
  options.unix_mode = item.mode;
  options.expected_size = item.size;
  if (auto begun = writer.begin_entry(options); !begun) {
    return fail("Could not write package: " + begun.error());
  }
  std::uint64_t total = 0;
  for (;;) {
    // The buffer must not be empty: a read of zero bytes returns 0, which the loop takes for the
    // end of the file. A read may also return less than was asked for, hence the chunk is cut to
    // count.
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail("Could not read " + display(item.path) + ": " + platform::system_error_text(errno));
    }
    if (count == 0) break;
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(count));
    // Fed with the bytes before compression, so the digest describes the unpacked file whatever
    // the ZIP method.
    digest.update(chunk);
    if (auto written = writer.write(chunk); !written) {
      return fail("Could not write package: " + written.error());
    }
    total += static_cast<std::uint64_t>(count);
  }
  if (auto ended = writer.end_entry(); !ended) return fail("Could not write package: " + ended.error());
  // The caller passes the same digest for the next file, so this relies on finish_hex leaving it
  // ready for new data.
  return PackedFile{item.name, total, digest.finish_hex()};
}

ordered_json file_list_json(const std::vector<PackedFile>& files) {
  // Starting from an explicit array makes an empty list come out as [] and not null.
  ordered_json list = ordered_json::array();
  for (const PackedFile& file : files) {
    list.push_back(ordered_json{{"path", file.path}, {"size", file.size}, {"sha256", file.sha256}});
  }
  return list;
}

Status make_directory(const fs::path& directory, std::string_view what) {
  // An empty path stands for the current directory, so there is nothing to create. Directories
  // that already exist are no error below.
  if (directory.empty()) return {};
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) return fail("Could not create " + std::string(what) + " " + display(directory) + ": " + error.message());
  return {};
}

}  // namespace

// The version becomes part of the package's file name and names a directory, so it is accepted
// only if the store's own conversion to a directory name returns it unchanged. The text quoted in
// messages is converted first, since the input may not be valid UTF-8.
Status check_version_name(std::string_view version) {
  if (version.empty()) return fail("Version must not be empty.");
  const std::string shown = "\"" + to_valid_utf8(version) + "\"";
  if (version == "." || version == "..") return fail("Version " + shown + " is not a valid directory name.");
  if (store::version_dir_name(version) != version) {
    return fail("Version " + shown +
                " is not a valid directory name: use only letters, digits, '-', '.' and '_'.");
  }
  // Exactly 200 characters pass and 201 fail.
  if (version.size() > kMaxVersionLength) {
    return fail("Version is too long to name a directory: more than " +
                std::to_string(kMaxVersionLength) + " characters.");
  }
  return {};
}

std::string utc_timestamp_text(std::chrono::system_clock::time_point time) {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
  // Rounds down to units of 100 nanoseconds, also for times before 1970, where a plain cast would
  // round towards zero.
  const auto ticks = std::chrono::floor<Ticks>(time.time_since_epoch()).count();
  std::int64_t seconds = ticks / 10000000;
  std::int64_t fraction = ticks % 10000000;
  // Division truncates towards zero, so times before 1970 can leave a negative remainder. One tick
  // before the epoch gives 0 seconds and -1, corrected to -1 seconds and 9999999, printed as
  // 1969-12-31T23:59:59.9999999Z.
  if (fraction < 0) {
    fraction += 10000000;
    seconds -= 1;
  }
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm parts{};
  ::gmtime_r(&whole, &parts);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char tail[16];
  // Zero padding keeps the digits in their places: a fraction of 42 prints as ".0000042Z".
  std::snprintf(tail, sizeof tail, ".%07lldZ", static_cast<long long>(fraction));
  return std::string(text, length) + tail;
}

Result<PackReport> pack_release(const PackOptions& options) {
  BRACKWEN_TRY(check_version_name(options.version));
  if (options.url) {
    if (options.url->empty()) return fail("Package URL must not be empty.");
    if (!is_valid_utf8(*options.url)) return fail("Package URL is not valid UTF-8.");
  }

  std::error_code error;
  const auto build_status = fs::status(options.build_dir, error);
  if (build_status.type() == fs::file_type::not_found) {
    return fail("Build directory does not exist: " + display(options.build_dir));
  }
  if (error) return fail("Could not read build directory " + display(options.build_dir) + ": " + error.message());
  if (!fs::is_directory(build_status)) {
    return fail("Build directory is not a directory: " + display(options.build_dir));
  }

  const fs::path manifest_path = options.manifest;
  const fs::path manifest_dir = manifest_path.parent_path();
  const fs::path out_dir = options.out_dir ? *options.out_dir : manifest_dir / "releases";
  // Packing into the tree being packed would take in the package itself, and the manifest of
  // one release would end up inside the next.
  if (lies_inside(out_dir, options.build_dir)) {
    return fail("Output directory must not be inside the build directory: " + display(out_dir));
  }
  if (lies_inside(manifest_path, options.build_dir)) {
    return fail("Manifest must not be inside the build directory: " + display(manifest_path));
  }

  BRACKWEN_TRY_ASSIGN(document, read_existing_manifest(manifest_path));
  // Points into document, so the releases array must not grow or shrink while it is in use. The
  // insertion further down happens only when it is null.
  ordered_json* same_version = nullptr;
  if (document.contains("releases")) {
    auto& releases = document["releases"];
    for (std::size_t i = 0; i < releases.size(); ++i) {
      if (releases[i]["version"] != options.version) continue;
      // With releases 1.2 and 1.1, packing 1.2 updates the first in place, 1.1 is refused and 1.3
      // becomes a new first entry. The loop runs on after a match at index 0, so a second entry of
      // the same version is refused too.
      if (i != 0) {
        return fail("Version " + options.version +
                    " is already in the manifest as an older release; pick a new version.");
      }
      same_version = &releases[i];
    }
  }

  BRACKWEN_TRY_ASSIGN(items, list_build_tree(options.build_dir));
  // Entries for empty directories do not make a build worth packing.
  const bool any_file = std::any_of(items.begin(), items.end(), [](const TreeItem& item) { return !item.directory; });
  if (!any_file) return fail("Build directory holds no files: " + display(options.build_dir));
  BRACKWEN_TRY_ASSIGN(executable, executable_entry_name(options.build_dir, options.executable, items));

  PackReport report;
  // Without a productName, version 1.4.0 gives "brackwen-1.4.0.zip".
  report.file_name = product_prefix(document) + "-" + options.version + ".zip";
  report.package_path = out_dir / report.file_name;
  report.url = options.url ? *options.url : relative_package_url(manifest_dir, report.package_path);
  report.manifest_path = manifest_path;
  // The first change on disk. The directories must exist before staging, as the temporary files
  // are created next to their final paths.
  BRACKWEN_TRY(make_directory(out_dir, "output directory"));
  BRACKWEN_TRY(make_directory(manifest_dir, "manifest directory"));

  auto staged_package = StagedFile::create(report.package_path);
  if (!staged_package) {
    return fail("Could not create package " + display(report.package_path) + ": " + staged_package.error());
  }
  StagedFile& package_file = *staged_package;
  std::vector<PackedFile> files;
  {
    // The block ends the writer's life before the file is closed: its output writes into
    // package_file and must not outlive it.
    zip::ZipWriter writer(package_file.zip_output());
    std::string buffer(kReadBufferSize, '\0');
    Sha256 digest;
    for (const TreeItem& item : items) {
      // Directories get a ZIP entry but no place in files, so the manifest's list and file_count
      // cover files alone.
      if (item.directory) {
        if (auto added = writer.add_directory(item.name, item.mode); !added) {
          return fail("Could not write package: " + added.error());
        }
        continue;
      }
      BRACKWEN_TRY_ASSIGN(packed, pack_file(writer, item, options.method, buffer, digest));
      report.content_bytes += packed.size;
      files.push_back(std::move(packed));
    }
    if (auto finished = writer.finish(); !finished) return fail("Could not write package: " + finished.error());
  }
  // Must precede the size and digest below, which read the temporary file by its path and would
  // miss bytes still held in the buffer.
  if (auto closed = package_file.close(); !closed) return fail("Could not write package: " + closed.error());
  report.file_count = files.size();
  report.package_size = fs::file_size(package_file.temporary_path(), error);
  if (error) return fail("Could not read package size: " + error.message());
  BRACKWEN_TRY_ASSIGN(package_digest, install::sha256_file(package_file.temporary_path()));
  report.package_sha256 = package_digest;

  const std::string generated_at =
      utc_timestamp_text(options.generated_at.value_or(std::chrono::system_clock::now()));
  auto describe = [&](ordered_json& package) {
    // Assigning to an existing member keeps its place, so a re-packed release reads as before.
    package["fileName"] = report.file_name;
    package["url"] = report.url;
    package["sha256"] = report.package_sha256;
    package["size"] = report.package_size;
    package["executable"] = executable;
    package["files"] = file_list_json(files);
    package["generatedAt"] = generated_at;
  };
  if (same_version) {
    // Members that describe does not set, in the package or in the release around it, keep their
    // old values.
    describe((*same_version)["package"]);
    report.replaced_release = true;
  } else {
    ordered_json release = {{"version", options.version}, {"package", ordered_json::object()}};
    describe(release["package"]);
    if (!document.contains("releases")) document["releases"] = ordered_json::array();
    auto& releases = document["releases"];
    // New releases go to the front, because the first one is taken as the current release; verify
    // checks that one too.
    releases.insert(releases.begin(), std::move(release));
  }
  report.release_count = document["releases"].size();

  std::string text;
  // dump throws on text that is not valid UTF-8. Caught here so that the failure reaches the
  // caller as a Result like the others.
  try {
    text = document.dump(2) + "\n";
  } catch (const nlohmann::json::exception& exception) {
    return fail("Could not serialize launcher manifest: " + std::string(exception.what()));
  }
  auto staged_manifest = StagedFile::create(manifest_path);
  if (!staged_manifest) {
    return fail("Could not write launcher manifest " + display(manifest_path) + ": " + staged_manifest.error());
  }
  if (auto written = staged_manifest->write(text); !written) {
    return fail("Could not write launcher manifest " + display(manifest_path) + ": " + written.error());
  }
  if (auto closed = staged_manifest->close(); !closed) {
    return fail("Could not write launcher manifest " + display(manifest_path) + ": " + closed.error());
  }

  // Both files are complete before either is renamed, so the window in which the package and
  // the manifest disagree is two renames wide.
  if (auto moved = package_file.commit(); !moved) return fail("Could not move package into place: " + moved.error());
  // The package went first so that a new manifest does not name a package that is not there yet.
  // If this rename fails, the old manifest stays and the new package is already in place.
  if (auto moved = staged_manifest->commit(); !moved) {
    return fail("Could not move launcher manifest into place: " + moved.error());
  }

  // Runs after both renames because the comparison needs the package at its final path. A mismatch
  // is reported, not treated as a failure; an HTTP URL is not checked and leaves the flag true.
  if (!is_http_url(report.url)) {
    auto reached = store::safe_join(manifest_dir.empty() ? fs::path(".") : manifest_dir, report.url);
    report.url_reaches_package = reached && fs::equivalent(*reached, report.package_path, error) && !error;
  }
  return report;
}

}  // namespace brackwen::release
