#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brackwen::records {

// A relative path's components as a key compares them: split at "/" and "\", with empty and "."
// components dropped, so that "a//b", "./a/b" and "a\b" name the same file.
std::vector<std::string_view> path_key_components(std::string_view relative);

// The components joined with "/": the one spelling under which a listed file is looked up.
std::string relative_path_key(std::string_view relative);

}  // namespace brackwen::records
