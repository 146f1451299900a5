#include "RunProcessReport.h"

namespace RESPAWNER {

// The relaunch tool has no telemetry: a failed start shows only in its exit
// status.
void _reportRunProcessFail(const std::string&, const ArgList&, const std::string&, int32_t) {}

}  // namespace RESPAWNER
