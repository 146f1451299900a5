#pragma once
// Checks an unpacked launcher bundle before it replaces the running one, so a
// broken launcher package can never take the place of a working launcher.

#include <cstdint>
#include <string>

#include "ReleaseTrust.h"
#include "_base.h"

namespace Launcher {

// The argument that makes ZIB.launcher load its libraries and exit with 0
// before it creates anything else.
constexpr const char* kSelfCheckArgument = "--self-check";

// `bundle` is the unpacked bundle folder (holding Contents/, ending with a
// slash). SUCCESS when Contents/Info.plist names (CFBundleExecutable) a plain
// file name, every file the bundle ships (util/LauncherBundleFiles.h, the
// executable Contents/MacOS/<name> included) is a regular file and the
// required ones are there, the executable has an execute bit, and that
// program, started directly (no shell) with kSelfCheckArgument, exits with 0
// within the time limit (else it is killed). Otherwise INVALID_FILE (no usable
// Info.plist, a shipped file missing or not a regular file, a shipped folder
// that is no folder, the self-check failed or timed out) or
// NOT_EXISTS_RUN_FILE (the executable is missing or not executable), with an
// "error" record "launcherPackage.check" (fields "result", "reason", "fn": the
// path at fault) and that path noted as the failure's file (noteFileFailure).
// Before the self-check, the bundle must keep the trust of the running
// launcher (trust/KeySuccession.h, keepsTrust with `trusted`): a refusal is
// INVALID_FILE with the reason "release keys: <keepsTrust's reason>" and the
// key file or its signature as the path at fault.
// Nothing below `bundle` is changed.
[[nodiscard]] RESULT_CODE checkLauncherPackage(const std::string& bundle,
                                               const CReleaseKeys& trusted);
// The same with the running bundle's keys (CReleaseKeys::fromBundle).
[[nodiscard]] RESULT_CODE checkLauncherPackage(const std::string& bundle);

// Time limit of the self-check in milliseconds (default 20000); tests shorten
// it. Set before the update worker runs.
void _setSelfCheckTimeLimitMs(int64_t milliseconds);

// Platform half: whether `path` is a regular file (links followed) with at
// least one execute bit.
bool _isExecutableFile(const std::string& path);

}  // namespace Launcher
