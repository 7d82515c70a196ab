/*
 * Builds the paths and names used in the install tree and decides whether text from outside may
 * become part of a path. The functions for the state file, downloads, lock, versions and staging
 * resolve the root anew on each call and append fixed parts, so no state is shared here. Relative
 * texts go through safe_join, which refuses them by form before joining, while
 * ensure_inside_install_root compares finished paths component by component. Both work on text
 * alone and do not ask the disk. The naming functions reduce package and version texts to single
 * file names with fixed endings that can be recognised later.
 */
#include "store/paths.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "core/text.h"
#include "platform/environment.h"
#include "platform/path_text.h"

namespace brackwen::store {
namespace {

constexpr const char* kLauncherDir = "launcher";
constexpr const char* kDownloadsDir = "downloads";
constexpr const char* kManifestCacheFile = "manifest.remote.cached.json";
constexpr const char* kInstallLockFile = "install.lock";
constexpr const char* kDownloadMarker = ".download-";
// Stage names end in digits, so no stage directory can be taken for a moved-aside version.
constexpr const char* kPreviousSuffix = ".previous";
constexpr const char* kGameDir = "game";
constexpr const char* kInstallStateFile = "current.json";
constexpr const char* kVersionsDir = "versions";
constexpr const char* kStagingDir = "staging";
constexpr const char* kDefaultPackageFileName = "brackwen-package.zip";
constexpr const char* kInstallRootDirName = "BrackwenLauncher";

// The path helpers below read both launcher texts (UTF-8) and native path strings (UTF-16 on
// Windows), so that a path is compared as the system spells it, never through a lossy conversion.
template <class Char>
bool is_separator(Char c) {
  // Both slashes count on every platform, so a text is judged alike wherever it is checked. On
  // POSIX a backslash therefore splits a path for comparison too.
  return c == '/' || c == '\\';
}

template <class Char>
bool is_ascii_letter(Char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

template <class Char>
bool starts_with_drive(std::basic_string_view<Char> text) {
  // Also true for drive-relative texts such as "C:game", which Windows resolves against that
  // drive's current directory.
  return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':';
}

template <class Char>
bool is_drive_component(std::basic_string_view<Char> component) {
  return component.size() == 2 && starts_with_drive(component);
}

template <class Char>
std::vector<std::basic_string_view<Char>> split_components(std::basic_string_view<Char> text) {
  // The pass at i == text.size() closes the last part, so there is at least one part, and empty
  // ones are kept: "a//b" gives "a", "" and "b". The parts are views into the text and must not
  // outlive it.
  std::vector<std::basic_string_view<Char>> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i])) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

using NativeText = Path::string_type;
using NativeView = std::basic_string_view<Path::value_type>;

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';

// XDG base directories must be absolute; an empty or relative value counts as unset.
std::optional<std::string> absolute_environment_path(const char* name) {
  auto value = platform::environment_text(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return value;
}
#endif

// Joining after a bare drive such as C: adds no separator, which would name the drive's root.
bool is_bare_drive(NativeView text) { return kSeparator == '\\' && is_drive_component(text); }

Result<Path> under_install_root(std::initializer_list<const char*> parts) {
  BRACKWEN_TRY_ASSIGN(path, resolve_install_root());
  for (const char* part : parts) path = join_path(path, part);
  return path;
}

// A path reduced to its components for comparison; a leading separator is kept as a component
// of its own.
std::vector<NativeText> normalized_components(const Path& path) {
  const NativeView text = path.native();
  std::vector<NativeText> kept;
  // Keeps an absolute path distinct from a relative one: "/srv" gives "/" and "srv", while "srv"
  // gives one component. The separator is stored in the platform's form, so either slash compares
  // equal.
  if (!text.empty() && is_separator(text.front())) kept.emplace_back(1, kSeparator);
  for (auto component : split_components(text)) {
    if (component.empty()) continue;
    // A "." is dropped except as the very first component, so "/srv/./app" equals "/srv/app" but
    // "./app" stays different from "app". A ".." is kept for the caller to judge.
    if (component.size() == 1 && component[0] == '.' && !kept.empty()) continue;
    kept.emplace_back(component);
  }
  return kept;
}

Path normalized_path(const std::vector<NativeText>& components) {
  NativeText text;
  for (const auto& component : components) {
    // Adds no second separator after a leading one: "/", "srv" and "app" become "/srv/app", not
    // "//srv/app".
    if (!text.empty() && !(text.size() == 1 && text[0] == kSeparator)) text += kSeparator;
    text += component;
  }
  return Path(std::move(text));
}

bool same_component(const NativeText& a, const NativeText& b, bool first) {
  if (first && is_drive_component(NativeView(a)) && is_drive_component(NativeView(b))) {
    // Drive letters match in either case: setting bit 0x20 turns 'C' (0x43) into 'c' (0x63). That
    // holds only because both were just found to be ASCII letters; all other components must match
    // exactly.
    return (a[0] | 0x20) == (b[0] | 0x20);
  }
  return a == b;
}

Result<std::string> timed_name(std::string_view stem, std::string_view separator) {
  // The digits come last, so a stem "1.2.0" at 1700000000000 gives "1.2.0-1700000000000". The rule
  // that keeps stage names apart from the ".previous" names rests on this order.
  BRACKWEN_TRY_ASSIGN(millis, unix_millis_text());
  return std::string(stem) + std::string(separator) + millis;
}

}  // namespace

Result<Path> resolve_install_root() {
  // The override is the root itself: nothing is appended to it, while each fallback below adds the
  // launcher's own directory name.
  if (auto root = platform::environment_text("BRACKWEN_INSTALL_ROOT")) {
    return platform::path_from_utf8(*root);
  }
#ifdef _WIN32
  if (auto local = platform::environment_text("LOCALAPPDATA")) {
    return join_path(platform::path_from_utf8(*local), kInstallRootDirName);
  }
  if (auto profile = platform::environment_text("USERPROFILE")) {
    Path root = platform::path_from_utf8(*profile);
    for (const char* part : {"AppData", "Local", kInstallRootDirName}) root = join_path(root, part);
    return root;
  }
  return fail("Could not resolve LOCALAPPDATA or USERPROFILE.");
#else
  // A relative or empty XDG_DATA_HOME falls through to HOME, where .local/share is the default
  // that the XDG specification gives.
  if (auto data_home = absolute_environment_path("XDG_DATA_HOME")) {
    return join_path(*data_home, kInstallRootDirName);
  }
  if (auto home = absolute_environment_path("HOME")) {
    return join_path(join_path(join_path(*home, ".local"), "share"), kInstallRootDirName);
  }
  return fail("Could not resolve XDG_DATA_HOME or HOME.");
#endif
}

Result<Path> install_state_path() { return under_install_root({kGameDir, kInstallStateFile}); }
Result<Path> download_cache_dir() { return under_install_root({kLauncherDir, kDownloadsDir}); }
Result<Path> manifest_cache_path() {
  return under_install_root({kLauncherDir, kManifestCacheFile});
}
Result<Path> install_lock_path() { return under_install_root({kLauncherDir, kInstallLockFile}); }
Result<Path> versions_dir() { return under_install_root({kGameDir, kVersionsDir}); }
Result<Path> staging_dir() { return under_install_root({kGameDir, kStagingDir}); }

Path join_path(const Path& base, std::string_view part) {
  NativeText text = base.native();
  if (!text.empty() && !is_separator(text.back()) && !is_bare_drive(text)) text += kSeparator;
  // Plain concatenation keeps the base whatever the part holds, whereas the operator/ of
  // std::filesystem discards the base when the right side is absolute. The part is not examined
  // here, so text from outside belongs in safe_join.
  text += platform::path_from_utf8(part).native();
  return Path(std::move(text));
}

Result<Path> safe_join(const Path& base, std::string_view relative) {
  const bool rooted = !relative.empty() && is_separator(relative.front());
  // "C:\game" and "C:/game" are absolute and get the first message; "C:game" lacks the separator
  // and is refused further down with the second.
  const bool drive_absolute =
      relative.size() >= 3 && starts_with_drive(relative) && is_separator(relative[2]);
  if (rooted || drive_absolute) return fail("Unsafe absolute path: " + std::string(relative));

  const auto components = split_components(relative);
  bool unsafe = starts_with_drive(relative);
  for (auto component : components) {
    // Whole components are compared, so "a..b" passes while "a/../b" is refused even though it
    // would stay below the base.
    if (component == ".." || is_drive_component(component)) unsafe = true;
  }
  if (unsafe) return fail("Unsafe path: " + std::string(relative));

  // Packages made on Windows name their directories with backslashes, which only Windows reads
  // as separators; there the text is joined as written.
  std::string portable(relative);
  // The checks above already split at backslashes, so this replacement cannot bring out a ".."
  // they did not see: "a\..\b" has been refused by now.
  if (kSeparator == '/') std::replace(portable.begin(), portable.end(), '\\', '/');
  return join_path(base, portable);
}

Status ensure_inside_install_root(const Path& candidate, const Path& install_root) {
  const auto inner = normalized_components(candidate);
  const auto outer = normalized_components(install_root);
  // The candidate needs at least as many components as the root. This also keeps inner[i] within
  // range in the loop below.
  bool inside = inner.size() >= outer.size();
  for (const auto& component : inner) {
    // One ".." anywhere fails the candidate, even if it would lead back inside, because components
    // are compared without being resolved.
    if (component.size() == 2 && component[0] == '.' && component[1] == '.') inside = false;
  }
  for (size_t i = 0; inside && i < outer.size(); ++i) {
    // The root must be a prefix in whole components: "/srv/app2" is not inside "/srv/app",
    // although its text starts the same way. Only the first component can be a drive, hence the
    // flag.
    inside = same_component(inner[i], outer[i], i == 0);
  }
  if (inside) return {};
  return fail("Refusing to write outside install root: " +
              path_display_text(normalized_path(inner)));
}

std::string sanitize_name(std::string_view text) {
  std::string name;
  name.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    size_t length = 0;
    // Decoding by character rather than by byte gives one '_' for a two-byte letter. The loop
    // advances by the length reported here, so it relies on that being at least 1.
    const uint32_t c = decode_code_point(text, pos, length);
    pos += length;
    // The range test must come first, because the cast to char would cut U+0141 down to 0x41 and
    // take it for 'A'.
    const bool keep = c < 0x80 && (is_ascii_letter(static_cast<char>(c)) ||
                                   (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_');
    name += keep ? static_cast<char>(c) : '_';
  }
  return name;
}

std::string url_file_name(std::string_view url) {
  const size_t slash = url.rfind('/');
  std::string_view tail = slash == std::string_view::npos ? url : url.substr(slash + 1);
  // Without a '?' find returns npos and substr keeps the whole tail.
  tail = tail.substr(0, tail.find('?'));
  tail = trim_unicode_whitespace(tail);
  return tail.empty() ? kDefaultPackageFileName : std::string(tail);
}

std::string package_file_name(const std::optional<std::string>& file_name, std::string_view url) {
  std::string name = sanitize_name(file_name ? *file_name : url_file_name(url));
  // Only a given but empty file name gets here with nothing left, since url_file_name has its own
  // default and sanitising never empties a text. Such a name does not fall back to the URL.
  return name.empty() ? kDefaultPackageFileName : name;
}

std::string version_dir_name(std::string_view version) { return sanitize_name(version); }

std::string path_display_text(const Path& path) { return platform::path_to_utf8(path); }

Result<std::string> unix_millis_text() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would print with a leading '-', and the names built from this text count on
  // digits alone.
  if (since_epoch.count() < 0) return fail("System clock error: the clock is set before 1970");
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::string partial_download_name(std::string_view package_file_name) {
  return std::string(package_file_name) + ".partial";
}

std::string partial_record_name(std::string_view package_file_name) {
  return std::string(package_file_name) + ".partial.json";
}

bool is_download_temp_name(std::string_view name) {
  // The last marker decides, so a package name may contain the marker itself:
  // "a.download-b.download-17" has the stamp "17". A marker at position 0 leaves no package name
  // before it and does not count.
  const size_t marker = name.rfind(kDownloadMarker);
  if (marker == std::string_view::npos || marker == 0) return false;
  const auto stamp = name.substr(marker + std::string_view(kDownloadMarker).size());
  // all_of is true for an empty range, so "pkg.zip.download-" needs the separate test for an empty
  // stamp.
  return !stamp.empty() &&
         std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string previous_version_name(std::string_view version_dir_name) {
  return std::string(version_dir_name) + kPreviousSuffix;
}

std::optional<std::string> version_of_previous_name(std::string_view name) {
  const std::string_view suffix = kPreviousSuffix;
  // The length is tested first so that the subtraction cannot wrap. With <= a bare ".previous" is
  // refused too, as it holds no version name.
  if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) {
    return std::nullopt;
  }
  return std::string(name.substr(0, name.size() - suffix.size()));
}

Result<std::string> staging_name(std::string_view version_dir_name) {
  return timed_name(version_dir_name, "-");
}

}  // namespace brackwen::store
