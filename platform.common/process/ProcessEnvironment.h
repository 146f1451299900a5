#pragma once
// The environment of the real process's update (UpdateEnvironment.h), bound
// to the main process: the one place besides the host where the update
// reaches the main process.

#include <cstdint>
#include <functional>
#include <string>

#include "UpdateEnvironment.h"

namespace Launcher {

class MainProcess;

// The environment of an update run by `main`: its transfers join `main`'s
// cancel pool and stop when the user asked to quit; progress, stages, the
// target and the updated mark go to `main`; file errors to its onFileError;
// the splash refresh, the privilege question and the record check are
// `main`'s. `main` must outlive every copy.
CUpdateEnvironment mainProcessEnvironment(MainProcess& main);

// For units that do not take an environment yet (the ZIP unpacker): the
// answers of whatever main process exists when a question is asked, and the
// defaults' answers when none does. Its free space per path is the one set
// by setDiskFreeSpaceProbe (LauncherUtil.h). It has no cancel pool.
const CUpdateEnvironment& currentProcessEnvironment();

// Replaces the free-space measurement of currentProcessEnvironment() (a test
// seam of the ZIP unpacker's space check, until it takes an environment); an
// empty function restores the real one. Set before the update worker runs.
void setDiskFreeSpaceProbe(std::function<uint64_t(const std::string& directory)> probe);

}  // namespace Launcher
