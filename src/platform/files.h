#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace brackwen::platform {

// The whole file as bytes, or the system's error text.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// Writes the bytes to a temporary file beside `path` and renames it over `path`, so readers
// see either the old content or the new, never a torn file. Fails with the system's error text.
Status replace_file_contents(const std::filesystem::path& path, std::string_view bytes);

// Creates or truncates `path` and writes the bytes in place. Fails with the system's error text.
Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes);

// Creates `path`, which must not exist yet, readable and writable by its owner only, and writes
// the bytes; a file left incomplete is removed. Fails with the system's error text ("File exists"
// when something is already there, which is left alone).
Status create_private_file(const std::filesystem::path& path, std::string_view bytes);

// True when `path` names an existing regular file (links followed); any query failure is false.
bool is_regular_file(const std::filesystem::path& path);

// The system's description of an errno value.
std::string system_error_text(int error_number);

}  // namespace brackwen::platform
