#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace brackwen::store {

using Path = std::filesystem::path;

// The per-user directory everything lives under: BRACKWEN_INSTALL_ROOT as given, else
// $XDG_DATA_HOME/BrackwenLauncher, else $HOME/.local/share/BrackwenLauncher.
// Fails with "Could not resolve XDG_DATA_HOME or HOME." when none is usable.
// On Windows: BRACKWEN_INSTALL_ROOT, else %LOCALAPPDATA%\BrackwenLauncher, else
// %USERPROFILE%\AppData\Local\BrackwenLauncher; fails with
// "Could not resolve LOCALAPPDATA or USERPROFILE.".
Result<Path> resolve_install_root();

// <root>/game/current.json; fails like resolve_install_root.
Result<Path> install_state_path();
// <root>/launcher/downloads; fails like resolve_install_root.
Result<Path> download_cache_dir();
// <root>/launcher/manifest.remote.cached.json; fails like resolve_install_root.
Result<Path> manifest_cache_path();
// <root>/launcher/install.lock; fails like resolve_install_root.
Result<Path> install_lock_path();
// <root>/game/versions; fails like resolve_install_root.
Result<Path> versions_dir();
// <root>/game/staging; fails like resolve_install_root.
Result<Path> staging_dir();

// Appends one separator ("\\" on Windows, "/" elsewhere) and `part` (UTF-8) unchanged; no
// separator after an empty path, one that already ends in a separator, or a bare Windows drive.
Path join_path(const Path& base, std::string_view part);

// Attaches a relative path from outside (manifest, state file, package entry) to `base`.
// Refuses rooted and drive-absolute texts with "Unsafe absolute path: " + text, and drive
// prefixes or ".." components with "Unsafe path: " + text. Backslashes become "/" except on
// Windows, where the text is joined as written.
Result<Path> safe_join(const Path& base, std::string_view relative);

// Proves by lexical comparison that `candidate` lies inside `install_root` (or is it); fails with
// "Refusing to write outside install root: " + the normalised candidate.
Status ensure_inside_install_root(const Path& candidate, const Path& install_root);

// Keeps ASCII letters, digits, '-', '.' and '_'; every other character becomes one '_'.
std::string sanitize_name(std::string_view text);

// The file part of a URL: after the last '/', before the first '?', trimmed; "brackwen-package.zip" if empty.
std::string url_file_name(std::string_view url);

// Cache file name of a download: the given file name, else the URL's file part, sanitised.
std::string package_file_name(const std::optional<std::string>& file_name, std::string_view url);

// Directory name of an installed version: the sanitised version text.
std::string version_dir_name(std::string_view version);

// The path as UTF-8 for display, with undecodable bytes shown as U+FFFD.
std::string path_display_text(const Path& path);

// Whole milliseconds since the Unix epoch, or "System clock error: " + the reason.
Result<std::string> unix_millis_text();

// <package file name>.partial: the one download in progress for that name, kept to be resumed.
std::string partial_download_name(std::string_view package_file_name);

// <package file name>.partial.json: what the partial download is of and how to resume it.
std::string partial_record_name(std::string_view package_file_name);

// True for names of the temporary downloads older launchers made: a name, ".download-" and a
// decimal stamp. Nothing resumes them, so they are only ever removed.
bool is_download_temp_name(std::string_view name);

// <version dir name>.previous: where, in the staging directory, an installed version waits while
// a fresh tree of the same name replaces it.
std::string previous_version_name(std::string_view version_dir_name);

// The version directory name a previous_version_name was made from, or nullopt for any other name.
std::optional<std::string> version_of_previous_name(std::string_view name);

// <version dir name>-<ms>, the name of one extraction in progress.
Result<std::string> staging_name(std::string_view version_dir_name);

}  // namespace brackwen::store
