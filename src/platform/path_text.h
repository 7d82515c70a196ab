#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brackwen::platform {

// UTF-8 text as a path. Every text that becomes a path goes through here: on Windows a path is
// UTF-16 and the narrow-string constructor would read the bytes in the ANSI code page instead.
std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8, each byte or unit that does not form a character shown as U+FFFD. Every path
// that becomes text (a reply, a message, a name compared as text) goes through here.
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace brackwen::platform
