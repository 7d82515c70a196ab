#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.h"

namespace brackwen::package {

// Streams the body of a GET for `url` into `destination` (created or truncated only once a
// 2xx status has arrived). Fails with "Package URL must use http or https.", "Could not download
// release package: " + reason (also "HTTP 404 Not Found" style), "Could not create package
// download: " + reason or "Could not save release package: " + reason. When `size_limit` is given
// and the body grows past it, the transfer stops at once and succeeds with the partial file, so
// the caller's size check rejects it without the disk filling up.
Status download_to_file(std::string_view url, const std::filesystem::path& destination,
                        std::optional<uint64_t> size_limit = std::nullopt);

}  // namespace brackwen::package
