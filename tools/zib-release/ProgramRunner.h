// Runs the helper programs the release tool relies on (unzip).
#pragma once

#include <string>
#include <vector>

namespace ZibRelease {

// Runs the program `argv[0]` (searched in PATH) with these arguments, no
// shell, standard output discarded; false with a reason in *error unless it
// exits with status 0.
bool runProgram(const std::vector<std::string>& argv, std::string* error);

}  // namespace ZibRelease
