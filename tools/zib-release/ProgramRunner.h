// Runs the helper programs the release tool relies on (unzip, rclone).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ZibRelease {

// Runs the program `argv[0]` (searched in PATH) with these arguments, no
// shell, standard output discarded; false with a reason in *error unless it
// exits with status 0.
bool runProgram(const std::vector<std::string>& argv, std::string* error);

// As runProgram, but every line the program writes to its standard output or
// standard error (one pipe, without the line end) goes to `onLine`, on the
// calling thread, as it arrives. The program's standard input is /dev/null.
bool runProgramLines(const std::vector<std::string>& argv,
                     const std::function<void(const std::string&)>& onLine, std::string* error);

}  // namespace ZibRelease
