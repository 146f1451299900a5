#pragma once
// Which front end a program of the launcher shows: a window when a display
// exists (DISPLAY or WAYLAND_DISPLAY set, not empty), the terminal otherwise;
// ZIB_HOST=gtk|headless overrides. Read from the environment on each call.

bool wantsWindowHost();
