// 'zib-release status': what a CDN folder serves, per component and channel
// (version, serial, expiry, incremental items and their sizes), and warnings:
// a manifest that expires within 14 days (or has), one that cannot be read or
// names a missing file, a version folder no manifest names, and a channel
// without a manifest of every component.
#pragma once

#include <cstdint>
#include <string>

namespace ZibRelease {

// Prints the report for time `now` (seconds since 1970); `warnings` gets
// their number. A signed manifest that expires within kExpiryWarningDays (or
// has expired) is also counted in `expiring` and named with its expiry on
// standard error ("<manifest path>: expires <time>, ..."): the command fails
// on it. False with `error` set when the folder cannot be read.
bool printStatus(const std::string& cdnDir, int64_t now, size_t* warnings, size_t* expiring,
                 std::string* error);

}  // namespace ZibRelease
