#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace brackwen::platform {

// The whole file as bytes, or the system's error text.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// Writes the bytes to a temporary file beside `path` and renames it over `path`, so readers
// see either the old content or the new, never a torn file. The content reaches the disk before
// the rename and the rename before the return, so a power loss cannot leave an empty file under
// the name. Fails with the system's error text.
Status replace_file_contents(const std::filesystem::path& path, std::string_view bytes);

// replace_file_contents up to the rename: readers see the new content once it returns, but on
// POSIX the rename may still be only in memory until flush_directory writes out the parent.
// Fails with the system's error text, with the old content still in place.
Status place_file_contents(const std::filesystem::path& path, std::string_view bytes);

// When `name` is a temporary file name replace_file_contents uses on its way to a file named
// `target_name`: the process id of the writer; otherwise nullopt.
std::optional<long> replacement_temp_writer(std::string_view name, std::string_view target_name);

// Creates or truncates `path` and writes the bytes in place. Fails with the system's error text.
Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes);

// Renames `from` to `to` in one step, replacing a file at `to`. Fails with the system's text.
Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// True when anything, even a dangling link, stands at `path`.
bool path_exists(const std::filesystem::path& path);

// Writes everything cached for the file system holding `path` to its disk. Fails with the
// system's error text.
Status flush_file_system(const std::filesystem::path& path);

// True where flush_file_system is one request for the whole file system, cheap to repeat while
// data is being written; false where it has to visit every file under the path.
bool file_system_flush_is_one_request();

// Writes a directory's entries (names created, renamed or removed in it) to the disk. Fails with
// the system's error text.
Status flush_directory(const std::filesystem::path& directory);

// Creates `path`, which must not exist yet, readable and writable by its owner only, and writes
// the bytes; a file left incomplete is removed. Fails with the system's error text ("File exists"
// when something is already there, which is left alone).
Status create_private_file(const std::filesystem::path& path, std::string_view bytes);

// Fails with the system's error text (for example "Read-only file system") when files cannot be
// created in `directory`, or, while it does not exist yet, in the nearest ancestor that does.
Status check_can_create_files_in(const std::filesystem::path& directory);

// True when `path` names an existing regular file (links followed); any query failure is false.
bool is_regular_file(const std::filesystem::path& path);

// Bytes an unprivileged user may still write on the file system holding `path`, and an
// identity of that file system, so that two paths on one disk can be told apart from two disks.
struct DiskSpace {
  uint64_t free_bytes = 0;
  uint64_t file_system = 0;
};

// The free space at `path`, which must exist. Fails with the system's error text.
Result<DiskSpace> disk_space(const std::filesystem::path& path);

// The system's description of an errno value.
std::string system_error_text(int error_number);

}  // namespace brackwen::platform
