#pragma once
// The launcher's file log, "Output.launcher.log". Written only when
// ZIB_LOG_LEVEL names a log level (any level switches every line on); the
// folder is ZIB_LOG_PATH, else the launcher storage folder (the desktop when
// the launcher needs elevated rights).

#include <string>

#include "util/Logger.h"

namespace Launcher {

// Appends "<UTC time> [<level>] <message>" and a line feed; an empty message
// writes nothing. A file that cannot be written is ignored.
void writeLog(_Util::LogLevel level, const char* message);

// The log file's path while file logging is on (ZIB_LOG_LEVEL names a level),
// else empty.
std::string logFilePath();

// Registers the file listener with the process logger, once per process.
// `launcherNeedsPrivilege` is the host's answer for the launcher's folder: the
// first call's answer puts the log on the desktop when no ZIB_LOG_PATH names
// a folder (the folder is decided once, at the first line written or asked).
void installFileLogListener(bool launcherNeedsPrivilege);

}  // namespace Launcher
