#pragma once

#include <string_view>

namespace brackwen {

// Writes one line to standard error for whoever watches the launcher: things it mended or put
// up with on its own (a recovered install, a cache it could not write) that do not change the
// command's outcome.
void write_note(std::string_view line);

}  // namespace brackwen
