#pragma once
// The operating-system half of the process runner (respawner_linux.cpp).

#include <cstdint>
#include <string>

#include "respawner.h"

namespace RESPAWNER {

// Whether process `pid` exists and has not ended (a zombie has ended). False
// for pid <= 0.
bool _isProcessRunning(int32_t pid);
// Ends process `pid` at once (SIGKILL). Does nothing for pid <= 0.
void _forceTerminate(int32_t pid);
// Starts `executable` detached (not our child, own session), argv[0] the
// executable and `args` after it, environment inherited. Returns once the
// program runs; false when it cannot be executed, with `error` (errno) and
// `errorDesc` set.
bool _startDetached(const std::string& executable, const ArgList& args, int& error,
                    std::string& errorDesc);

}  // namespace RESPAWNER
