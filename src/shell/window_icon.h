#pragma once

#include <string_view>

namespace brackwen::shell {

// The 16 x 16 RGBA PNG that every window of the program shows as its icon.
std::string_view window_icon_png();

}  // namespace brackwen::shell
