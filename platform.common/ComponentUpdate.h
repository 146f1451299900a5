#pragma once
// Brings one component (launcher, app loader or game) up to the version its
// manifest names: an incremental item when one exists for the installed
// version, else the full package, with backup and rollback.

#include "_base.h"

namespace Launcher {

// SUCCESS also when nothing had to be done. Marks the component with
// MainProcess::setUpdated when new files were put in place.
RESULT_CODE _runUpdate(UPDATE u);

}  // namespace Launcher
