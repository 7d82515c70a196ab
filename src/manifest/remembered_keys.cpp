/*
 * Stores a rotated key set as a small JSON file and reads it back. Both directions use the member
 * names of a local manifest, so parse_trusted_keys applies the same checks to the remembered file.
 * Reading keeps a missing file, which is a normal empty result, apart from a damaged one, which is
 * an error.
 */
#include "manifest/remembered_keys.h"

#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/json_text.h"
#include "platform/files.h"

namespace brackwen::manifest {

Result<std::optional<TrustedKeys>> read_remembered_keys(const std::filesystem::path& path) {
  constexpr std::string_view kFailure = "Could not read remembered manifest keys: ";
  std::error_code error;
  // The error_code overload does not throw: a missing file gives false with no error, while a path
  // that cannot be examined sets `error` and must not pass for "no rotation".
  const bool exists = std::filesystem::exists(path, error);
  if (error) return fail(std::string(kFailure) + error.message());
  if (!exists) return std::optional<TrustedKeys>();
  auto text = platform::read_file_bytes(path);
  if (!text) return fail(std::string(kFailure) + text.error());
  auto document = parse_json_text(*text);
  if (!document) return fail(std::string(kFailure) + document.error());
  auto keys = parse_trusted_keys(*document);
  if (!keys) return fail(std::string(kFailure) + keys.error());
  // A file without keys would switch signature checks off; only a rotation writes it, and a
  // rotation always names keys.
  if (keys->keys.empty()) return fail(std::string(kFailure) + "no keys");
  return std::optional<TrustedKeys>(std::move(*keys));
}

// Nothing is checked before writing: a set without keys, or with a threshold outside 1 to the
// number of keys, would be written and then refused by read_remembered_keys.
Status write_remembered_keys(const std::filesystem::path& path, const TrustedKeys& keys) {
  nlohmann::ordered_json document;
  document["manifestKeys"] = nlohmann::ordered_json::array();
  for (const ManifestKey& key : keys.keys) {
    document["manifestKeys"].push_back(
        encode_base64(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())));
  }
  document["manifestThreshold"] = keys.threshold;
  document["manifestKeysVersion"] = keys.version;
  if (auto written = platform::replace_file_contents(path, document.dump(2) + "\n"); !written) {
    return fail("Could not remember manifest keys: " + written.error());
  }
  return {};
}

}  // namespace brackwen::manifest
