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

// The same facts as printStatus, as one JSON document on standard output
// (for CI pipelines; nothing else is printed there):
//   {"cdn": CDN_DIR, "time": now,
//    "components": [{"component": "app_game",
//        "channels": [{"channel": "live", "manifest": PATH,
//            "problem": TEXT (only when it cannot be read; nothing below then),
//            "version": "1.1", "signed": bool, "serial": N (signed only),
//            "expires": "2027-03-01T00:00:00Z" (signed only),
//            "items": [{"from": null or "1.0", "file": PATH below CDN_DIR,
//                       "size": bytes the manifest says,
//                       "present": bool, "size_matches": bool}]}],
//        "version_folders": ["1.0", "1.1"] (oldest first),
//        "unnamed_version_folders": [{"version": "0.9", "bytes": N}]}],
//    "leftovers": [{"path": PATH, "bytes": N}],
//    "writer_running": bool (a zib-release writes the folder now),
//    "warnings": [TEXT, ...] (the lines printStatus prints, in its order),
//    "expiring": ["<manifest path>: expires <time>", ...]}
// A component with neither manifest nor version folder is left out. Expiring
// manifests are counted and named on standard error as by printStatus.
bool printStatusJson(const std::string& cdnDir, int64_t now, size_t* warnings, size_t* expiring,
                     std::string* error);

}  // namespace ZibRelease
