// Random parts for the names of the release tool's scratch folders.
#pragma once

#include <cstddef>
#include <string>

namespace ZibRelease {

// A random lower-case hex text of `bytes` * 2 characters.
std::string randomHex(size_t bytes);

}  // namespace ZibRelease
