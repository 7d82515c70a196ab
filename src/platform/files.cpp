/*
 * Builds temporary names for file replacement and recognises them again, so a leftover can be
 * traced to the process that wrote it. Both directions share the marker, so a format change must
 * touch both.
 */
#include "platform/files.h"

#include <chrono>
#include <cstring>

#include "platform/process.h"
#include "platform/replacement_name.h"

namespace brackwen::platform {
namespace {

constexpr const char* kReplacementMarker = ".tmp-";

}  // namespace

std::string system_error_text(int error_number) { return std::strerror(error_number); }

std::filesystem::path replacement_temp_path(const std::filesystem::path& path) {
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  std::filesystem::path temporary = path;
  // Appending to the full path keeps the temporary in the target's directory, as a rename needs
  // one file system.
  temporary += kReplacementMarker + std::to_string(current_process_id()) + "-" +
               std::to_string(stamp);
  return temporary;
}

// For target "a.txt", "a.txt.tmp-412-98" gives 412; the text after the dash is not checked.
std::optional<long> replacement_temp_writer(std::string_view name, std::string_view target_name) {
  const std::string prefix = std::string(target_name) + kReplacementMarker;
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  const auto rest = name.substr(prefix.size());
  const size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
  long writer = 0;
  for (const char digit : rest.substr(0, dash)) {
    if (digit < '0' || digit > '9' || writer > 1'000'000'000) return std::nullopt;
    writer = writer * 10 + (digit - '0');
  }
  return writer;
}

}  // namespace brackwen::platform
