/*
 * Keeps the record that makes a download resumable: a small JSON text beside the partial bytes.
 * Writing and reading mirror each other, so text that lacks a member or has one of the wrong type
 * gives no record rather than a half-filled one. Both paths derive from the cache directory and
 * the package's file name, so a later attempt finds the same pair.
 */
#include "install/source/partial_download.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "store/paths.h"

namespace brackwen::install {

std::string partial_record_json(const PartialRecord& record) {
  nlohmann::ordered_json json;
  json["url"] = record.url;
  // An unknown size is written as null, not left out, because the reader rejects a record without
  // the member.
  json["size"] = record.size ? nlohmann::ordered_json(*record.size) : nlohmann::ordered_json();
  json["sha256"] = record.sha256;
  json["validator"] = record.validator;
  return json.dump();
}

std::optional<PartialRecord> parse_partial_record(std::string_view text) {
  // With exceptions turned off, bad text gives a discarded value, which is not an object.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto text_member = [&json](const char* name) -> std::optional<std::string> {
    const auto found = json.find(name);
    if (found == json.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  const auto url = text_member("url");
  const auto sha256 = text_member("sha256");
  const auto validator = text_member("validator");
  const auto size = json.find("size");
  if (!url || !sha256 || !validator || size == json.end()) return std::nullopt;
  if (!size->is_null() && !size->is_number_unsigned()) return std::nullopt;
  PartialRecord record{*url, std::nullopt, *sha256, *validator};
  if (size->is_number_unsigned()) record.size = size->get<uint64_t>();
  return record;
}

PartialFiles partial_files(const std::filesystem::path& cache_dir,
                           std::string_view package_file_name) {
  return {store::join_path(cache_dir, store::partial_download_name(package_file_name)),
          store::join_path(cache_dir, store::partial_record_name(package_file_name))};
}

void discard_partial(const PartialFiles& files) {
  std::error_code ignored;
  std::filesystem::remove(files.data, ignored);
  std::filesystem::remove(files.record, ignored);
}

}  // namespace brackwen::install
