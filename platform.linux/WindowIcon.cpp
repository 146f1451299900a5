/*
 * Sets the bundle's PNG as the default icon for later windows and on the given one. When the file
 * fails to load, it uses the theme icon name instead.
 */
#include "WindowIcon.h"

#include <string>

#include "PathResolver.h"

namespace LinuxHost {

void applyWindowIcon(GtkWindow* window) {
  const std::string file =
      Launcher::PathResolver::resourceInLauncherBundle(std::string(kIconName) + ".png");
  GError* error = nullptr;
  GdkPixbuf* icon = gdk_pixbuf_new_from_file(file.c_str(), &error);
  if (icon == nullptr) {
    if (error != nullptr) g_error_free(error);
    gtk_window_set_default_icon_name(kIconName);
    if (window != nullptr) gtk_window_set_icon_name(window, kIconName);
    return;
  }
  gtk_window_set_default_icon(icon);
  if (window != nullptr) gtk_window_set_icon(window, icon);
  g_object_unref(icon);
}

}  // namespace LinuxHost
