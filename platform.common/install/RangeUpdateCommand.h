#pragma once
// `ZIB.launcher --repair`: every installed component checked against the file
// index kept beside its version record, every file hashed (verifyInstall), and
// what is missing or changed fetched from its version's full package by ranges
// (RangeUpdateRepair.h), or the whole package when the server has no ranges.
// Reads the launcher configuration and the URL configuration, fetches the
// manifests, reports on a stream; starts no game and installs no other version.

#include <cstdio>

namespace Launcher {

// Exit statuses of the command.
constexpr int kRepairDone = 0;        // nothing damaged, or everything repaired
constexpr int kRepairUnusable = 1;    // the launcher configuration cannot be read
constexpr int kRepairFailed = 4;      // a repair (or its manifest) failed
constexpr int kRepairNotChecked = 3;  // a component had no kept index or is due an update

// Prints per component "game 1.2: nothing to repair", "Repairing game 1.2:
// 3 files, 4.1 MB" then "game 1.2: repaired" (or "... failed: <code>"),
// "game 1.2: no file index kept, cannot repair", or "game 1.1: version 1.2 is
// due, start the launcher to update". Returns one of the statuses above
// (a failure outranks an unchecked component).
int runRepairCommand(std::FILE* out);

}  // namespace Launcher
