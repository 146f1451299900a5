#pragma once
// Running processes, found by their executable (/proc/<pid>/exe), and bringing
// a process's top-level X11 window to the front.

#include <cstdint>
#include <functional>
#include <string>

namespace LinuxHost {

// Calls `visit(pid, executablePath)` for every process whose executable path
// is readable, until `visit` answers true.
void forEachRunningProcess(const std::function<bool(int32_t, const std::string&)>& visit);

// Raises and focuses a top-level window whose _NET_WM_PID is `pid` on the X
// display of $DISPLAY: through the window manager (_NET_ACTIVE_WINDOW) when
// one runs, else directly. False without a display or without such a window.
bool activateProcessWindow(int32_t pid);

}  // namespace LinuxHost
