#pragma once
// The launcher's report of a failed application start: the "runProcess.fail"
// error record of the telemetry queue. Lives above the launcher core (it needs
// the telemetry), so the process runner below it takes it as a
// RunFailureReport; the relaunch tool passes none (it has no telemetry, a
// failed start shows only in its exit status).

#include <cstdint>
#include <string>

#include "respawner.h"

namespace RESPAWNER {

// A RunFailureReport: queues the record with `target`, the arguments joined
// by blanks, `errorDesc` and `errorCode` (an errno value).
void reportRunProcessFail(const std::string& target, const ArgList& args,
                          const std::string& errorDesc, int32_t errorCode);

}  // namespace RESPAWNER
