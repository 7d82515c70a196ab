#pragma once

#include <filesystem>
#include <string>

namespace brackwen::testing {

// The file's identity on its disk and its modification time: enough to tell that it was not
// written again, nor replaced by another file. "missing" when nothing is there.
std::string file_stamp(const std::filesystem::path& file);

}  // namespace brackwen::testing
