#pragma once

#include "core/result.h"
#include "status/status.h"

namespace brackwen::install {

// The page command behind Repair: when the installed release is the manifest's first, from the
// same package, and every listed file checks out, answers "Install verified" without writing
// anything. When only some files are missing or damaged, restores just those and answers "Repair
// complete"; in every other case, and whenever that restoring fails, reinstalls and answers
// "Repair complete". Fails with the manifest's, the install record's or the file check's message,
// or the install's.
Result<status::LauncherStatus> repair_game();

}  // namespace brackwen::install
