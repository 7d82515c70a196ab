#pragma once

#include <optional>
#include <string>
#include <string_view>

// UTF-8 <-> UTF-16, the text of every Windows call. Only the Windows back end uses it.
namespace brackwen::platform {

// UTF-8 as UTF-16; an ill-formed sequence becomes U+FFFD.
std::wstring wide_from_utf8(std::string_view text);

// UTF-16 as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8_from_wide(std::wstring_view text);

// UTF-16 as UTF-8, or nullopt when it holds an unpaired surrogate (not valid Unicode).
std::optional<std::string> strict_utf8_from_wide(std::wstring_view text);

// The text of a Windows error code (GetLastError), without the trailing line break.
std::string windows_error_text(unsigned long error_code);

// windows_error_text of GetLastError().
std::string last_windows_error_text();

}  // namespace brackwen::platform
