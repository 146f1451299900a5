// The signing commands of zib-release: keygen, keys and verify. Each takes
// the arguments after its name and returns the tool's exit status (0 done,
// 1 failed or faults found, 2 bad command line).
#pragma once

#include <string>
#include <vector>

namespace ZibRelease {

extern const char* const kKeygenHelp;
extern const char* const kKeysHelp;
extern const char* const kVerifyHelp;

int runKeygen(const std::vector<std::string>& args);
int runKeys(const std::vector<std::string>& args);
int runVerify(const std::vector<std::string>& args);

}  // namespace ZibRelease
