/*
 * Keeps one unsigned 64-bit number in a text file, as decimal digits and a line feed. The writer
 * produces exactly the form the reader demands, so a shortened or edited file tends to show up as
 * an error.
 */
#include "manifest/remembered_sequence.h"

#include <charconv>
#include <string>
#include <system_error>

#include "platform/files.h"

namespace brackwen::manifest {

Result<std::optional<std::uint64_t>> read_remembered_sequence(const std::filesystem::path& path) {
  constexpr std::string_view kFailure = "Could not read remembered manifest sequence: ";
  std::error_code error;
  const bool exists = std::filesystem::exists(path, error);
  if (error) return fail(std::string(kFailure) + error.message());
  if (!exists) return std::optional<std::uint64_t>();
  auto text = platform::read_file_bytes(path);
  if (!text) return fail(std::string(kFailure) + text.error());
  std::uint64_t sequence = 0;
  const char* end = text->data() + text->size();
  const auto [stop, parse_error] = std::from_chars(text->data(), end, sequence);
  // from_chars takes no leading space or sign and reports overflow. "42\n" stops at the line feed
  // and passes; "42", "42\r\n" and "-1\n" all fail.
  if (parse_error != std::errc() || stop == text->data() || std::string_view(stop, end - stop) != "\n") {
    return fail(std::string(kFailure) + "not a number");
  }
  return std::optional<std::uint64_t>(sequence);
}

// Does not compare with the stored number, so it can also lower it, as an accepted rotation may;
// ManifestTrust::remember decides when to call it.
Status write_remembered_sequence(const std::filesystem::path& path, std::uint64_t sequence) {
  if (auto written = platform::replace_file_contents(path, std::to_string(sequence) + "\n"); !written) {
    return fail("Could not remember manifest sequence: " + written.error());
  }
  return {};
}

}  // namespace brackwen::manifest
