#pragma once
// The environment of the real process's update (UpdateEnvironment.h), bound
// to the main process: the one place besides the host where the update
// reaches the main process.

#include "UpdateEnvironment.h"

namespace Launcher {

class MainProcess;

// The environment of an update run by `main`: its transfers join `main`'s
// cancel pool and stop when the user asked to quit; progress, stages, the
// target and the updated mark go to `main`; file errors to its onFileError;
// the splash refresh, the privilege question and the record check are
// `main`'s. `main` must outlive every copy.
CUpdateEnvironment mainProcessEnvironment(MainProcess& main);

}  // namespace Launcher
