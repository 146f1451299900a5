#pragma once
// The rule for a name that must stand for one entry directly inside a known
// folder (a downloaded resource in the storage folder, the bundle's
// executable in Contents/MacOS/).

#include <string>

namespace _Util {

// Not empty, not "." or "..", and free of slashes, backslashes and NUL
// characters. Spaces and leading dots are allowed.
bool isPlainFileName(const std::string& name);

}  // namespace _Util
