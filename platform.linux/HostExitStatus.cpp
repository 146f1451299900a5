/*
 * Maps how the terminal host ended to a process exit status.
 */
#include "HostExitStatus.h"

namespace LinuxHost {

int terminalExitStatus(bool hasResult, Launcher::RESULT_CODE final, int closingSignal) {
  // A signal outranks any result, e.g. SIGINT (2) gives 130.
  if (closingSignal > 0) return 128 + closingSignal;
  // Without a result and a signal, the number of USERCANCELED.
  if (!hasResult) return Launcher::USERCANCELED;
  switch (final) {
    case Launcher::SUCCESS:
    case Launcher::RESTART:
    case Launcher::RUNNING_GAME:
      return 0;
    default:
      return static_cast<int>(final);
  }
}

}  // namespace LinuxHost
