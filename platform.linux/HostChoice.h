#pragma once
// How a program of the launcher starts: which words of its command line are
// options, and which front end it shows: a window when a display
// exists (DISPLAY or WAYLAND_DISPLAY set, not empty), the terminal otherwise;
// ZIB_HOST=gtk|headless overrides. Read from the environment on each call.

bool wantsWindowHost();

// The index in argv of the first word that starts with '-' and is no option of
// the launcher ("--help", "-h", "--version", "--self-check"); -1 when there is
// none. Words without a leading '-' (the relaunch tool's "rerun") are never
// options.
int firstUnknownOption(int argc, const char* const* argv);
