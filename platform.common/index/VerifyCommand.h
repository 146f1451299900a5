#pragma once
// `ZIB.launcher --verify`: every installed component checked against the file
// index kept beside its version record (Verify.h), reported on a stream. Reads
// the launcher configuration (for the folders) and the installed files;
// writes nothing and talks to no server.

#include <cstdio>

namespace Launcher {

// Exit statuses of the command.
constexpr int kVerifyAllMatch = 0;    // every installed component matches its index
constexpr int kVerifyUnusable = 1;    // the launcher configuration cannot be read
constexpr int kVerifyDamaged = 4;     // a file is missing, changed or unexpected
constexpr int kVerifyNotChecked = 3;  // nothing damaged found, but a component (or all:
                                      // none is installed) had no usable kept index

// Prints, per installed component, "game 1.2: 3 missing, 1 changed, 0
// unexpected" and then one line per path ("  missing: <path>", ...), or
// "game 1.2: no file index kept, cannot verify"; a component that is not
// installed is named as such. Returns one of the statuses above (damage
// outranks a missing index).
int runVerifyCommand(std::FILE* out);

}  // namespace Launcher
