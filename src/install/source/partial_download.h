#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace brackwen::install {

// What a partial download is of, kept beside it so that a later attempt can tell whether the
// bytes on disk are a prefix of the very file it is about to ask for.
struct PartialRecord {
  std::string url;
  std::optional<uint64_t> size;
  std::string sha256;
  // The server's strong ETag, else its Last-Modified: the If-Range condition of a resume.
  std::string validator;

  bool operator==(const PartialRecord&) const = default;
};

// The record as JSON text.
std::string partial_record_json(const PartialRecord& record);

// Reads a record written by partial_record_json; anything else (bad JSON, missing or mistyped
// members) is nullopt, which simply means the partial file cannot be resumed.
std::optional<PartialRecord> parse_partial_record(std::string_view text);

// The partial file of one download and the record beside it.
struct PartialFiles {
  std::filesystem::path data;
  std::filesystem::path record;
};

// The partial files of the package named `package_file_name` in `cache_dir`.
PartialFiles partial_files(const std::filesystem::path& cache_dir,
                           std::string_view package_file_name);

// Removes both files, ignoring any that are already gone.
void discard_partial(const PartialFiles& files);

}  // namespace brackwen::install
