#pragma once
// Where a failed application start goes. Two definitions exist and each
// program links one: the launcher's queues the "runProcess.fail" error record
// (RunProcessReport_launcher.cpp), the relaunch tool's drops it
// (RunProcessReport_tool.cpp, the tool has no telemetry).

#include <cstdint>
#include <string>

#include "respawner.h"

namespace RESPAWNER {

// `errorDesc` is the failure's full description, `errorCode` its errno value.
void _reportRunProcessFail(const std::string& target, const ArgList& args,
                           const std::string& errorDesc, int32_t errorCode);

}  // namespace RESPAWNER
