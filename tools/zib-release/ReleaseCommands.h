// The commands of publishing day: release (every component of a release in
// one go), promote (point a channel at a published version), prune (remove
// version folders nothing needs) and status (what a CDN folder serves).
// Each takes the arguments after its name and returns the exit status.
#pragma once

#include <string>
#include <vector>

namespace ZibRelease {

int runRelease(const std::vector<std::string>& args);
int runPromote(const std::vector<std::string>& args);
int runPrune(const std::vector<std::string>& args);
int runStatus(const std::vector<std::string>& args);

}  // namespace ZibRelease
