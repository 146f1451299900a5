#pragma once
// Exit statuses of the terminal host, for scripts and wrappers around it.
// The window host always ends with 0 once its window has closed.

#include "_base.h"

namespace LinuxHost {

// Another launcher already runs for this bundle.
constexpr int kExitAlreadyRunning = 75;

// 128 + the signal that closed the launcher (130 for SIGINT, 143 for SIGTERM);
// else 0 when the pass ended with the game started, the launcher relaunched
// or the running game brought to the front; else the final result's number.
// Without a final result and a signal, the launcher was closed: 1.
int terminalExitStatus(bool hasResult, Launcher::RESULT_CODE final, int closingSignal);

}  // namespace LinuxHost
