/*
 * Writes a line to standard error and flushes it immediately.
 */
#include "core/notes.h"

#include <iostream>

namespace brackwen {

void write_note(std::string_view line) { std::cerr << line << '\n' << std::flush; }

}  // namespace brackwen
