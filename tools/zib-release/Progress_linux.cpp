/*
 * Tells the progress code whether standard error is a terminal.
 */
#include <unistd.h>

#include "Progress.h"

namespace ZibRelease {

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }

}  // namespace ZibRelease
