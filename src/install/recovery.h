#pragma once

namespace brackwen::install {

// Finishes or undoes what a killed installer left in the install root: a version moved aside
// for a replacement that never arrived goes back into place; stage trees, interrupted downloads,
// temporary record and cache files, and version trees that the install record does not name and
// no running game uses are removed. Only called with the install lock held, so
// nothing an installer writes can belong to a live one; temporary cache files, which commands
// without the lock also write, go only when the process that wrote them is gone. Failures are
// noted on standard error and never stop the command: the install that follows rebuilds
// whatever is still missing.
void recover_interrupted_work();

}  // namespace brackwen::install
