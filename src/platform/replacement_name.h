#pragma once

#include <filesystem>

namespace brackwen::platform {

// A fresh temporary name beside `path` for replace_file_contents, which replacement_temp_writer
// recognises: <name>.tmp-<process id>-<clock ticks>.
std::filesystem::path replacement_temp_path(const std::filesystem::path& path);

}  // namespace brackwen::platform
