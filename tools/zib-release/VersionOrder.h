// The order of version names, as publishers number them: runs of digits
// compare as numbers, other runs as text, so 1.9 < 1.10 < 2.0 and
// 1.0 < 1.0.1 < 1.0b.
#pragma once

#include <string>

namespace ZibRelease {

// Negative when `a` is older than `b`, 0 when they are the same version,
// positive when `a` is newer.
int compareVersions(const std::string& a, const std::string& b);

}  // namespace ZibRelease
