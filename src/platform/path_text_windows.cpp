/*
 * Converts text between UTF-8 and the UTF-16 that Windows paths and calls use, and turns system
 * error codes into UTF-8 messages. Both directions put U+FFFD in place of what they cannot decode,
 * so a round trip does not restore ill-formed text. The lenient and the strict conversion to UTF-8
 * share one decoder and differ only in what they do with its count of lone surrogates.
 */
#include <windows.h>

#include "core/text.h"
#include "platform/path_text.h"
#include "platform/wide_text.h"

namespace brackwen::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes UTF-16; `unpaired` counts the surrogates that stand alone (each written as U+FFFD).
std::string decode_utf16(std::wstring_view text, size_t& unpaired) {
  std::string out;
  out.reserve(text.size());
  unpaired = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = static_cast<char16_t>(text[i]);
    // The bound check sends a high surrogate at the very end of the text to the unpaired case
    // below instead of reading past the view.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) {
      const char32_t low = static_cast<char16_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        // Without this step the low half would be read again and counted as unpaired.
        ++i;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      ++unpaired;
      append_utf8(out, kReplacement);
      continue;
    }
    append_utf8(out, unit);
  }
  return out;
}

}  // namespace

std::wstring wide_from_utf8(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    size_t length = 0;
    // A real character from 0x80 up takes at least two bytes, so a length of one marks a bad byte.
    char32_t c = decode_code_point(text, pos, length);
    // decode_code_point gives an undecodable byte back as itself.
    if (length == 1 && c >= 0x80) c = kReplacement;
    pos += length;
    if (c >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

std::string utf8_from_wide(std::wstring_view text) {
  size_t unpaired = 0;
  return decode_utf16(text, unpaired);
}

std::optional<std::string> strict_utf8_from_wide(std::wstring_view text) {
  size_t unpaired = 0;
  auto decoded = decode_utf16(text, unpaired);
  if (unpaired != 0) return std::nullopt;
  return decoded;
}

std::string windows_error_text(unsigned long error_code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error_code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "Windows error " + std::to_string(error_code);
  std::wstring_view text(buffer, length);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.remove_suffix(1);
  }
  // The view points into the buffer the system allocated, so the text is copied out before that
  // buffer is freed.
  std::string message = utf8_from_wide(text);
  ::LocalFree(buffer);
  return message;
}

// Call this before any other Windows call, which could overwrite the thread's last error.
std::string last_windows_error_text() { return windows_error_text(::GetLastError()); }

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(wide_from_utf8(text));
}

std::string path_to_utf8(const std::filesystem::path& path) { return utf8_from_wide(path.native()); }

}  // namespace brackwen::platform
