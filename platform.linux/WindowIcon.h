#pragma once
// The launcher's application icon on its windows, so the window manager and
// the task bar show the same icon as the application menu entry (desktop file
// "zib-launcher.desktop", StartupWMClass "ZIB.launcher").

#include <gtk/gtk.h>

namespace LinuxHost {

// Name of the icon in the icon theme, and of the PNG in the bundle's resources
// (<bundle>/Contents/Resources/zib-launcher.png).
constexpr const char* kIconName = "zib-launcher";

// Gives `window` and every later window (dialogs) the icon: the bundle's PNG
// when it loads, else the theme icon of that name. A missing icon leaves the
// toolkit's default; nothing is reported. GTK thread only.
void applyWindowIcon(GtkWindow* window);

}  // namespace LinuxHost
