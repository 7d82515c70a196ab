#pragma once

#include <iosfwd>
#include <string_view>

#include "commands/command_table.h"

namespace brackwen::commands {

// Runs one command without a window: the reply as compact JSON and a line feed on `out` with
// exit status 0, or the message and a line feed on `err` with exit status 1. `arguments_json`
// must be a JSON object (it is then ignored, as the page's is); anything else is a usage error (2).
// A reply that cannot be written fails with "Could not write reply: " + reason on `err` (1).
// How a long job's progress shows on `err` while it runs.
enum class ProgressDisplay {
  None,
  // One compact JSON object per event and line, before the outcome.
  JsonLines,
  // One line redrawn in place (phase, percentage, bytes, rate, time left), cleared before the
  // outcome.
  Terminal,
};

int run_invoke(const CommandTable& table, std::string_view name, std::string_view arguments_json,
               std::ostream& out, std::ostream& err,
               ProgressDisplay display = ProgressDisplay::None);

}  // namespace brackwen::commands
