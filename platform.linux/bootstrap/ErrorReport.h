#pragma once
// How the bootstrap tells the player that the launcher cannot start: a GTK
// message dialog when a display is there (as the launcher's window host
// decides: DISPLAY or WAYLAND_DISPLAY set, or ZIB_HOST=gtk), else one line
// "<title>: <text>" on standard error. Returns after the dialog was closed.

#include <string>

namespace Bootstrap {

void reportError(int* argc, char*** argv, const std::string& title, const std::string& text);

// The line "<title>: <text>" on standard error alone: what the player may want
// to know although the launcher starts.
void reportNotice(const std::string& title, const std::string& text);

}  // namespace Bootstrap
