#include "ComponentUpdate.h"

namespace Launcher {

// The component update engine lands with the package application work; until
// then a pass that needs it fails visibly instead of pretending success.
RESULT_CODE _runUpdate(UPDATE) { return NOT_IMPLEMENT; }

}  // namespace Launcher
