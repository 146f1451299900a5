/*
 * reportError always prints the line first. It then shows a modal GTK dialog only when a window
 * host is wanted and GTK initialises.
 */
#include <gtk/gtk.h>

#include <cstdio>

#include "ErrorReport.h"
#include "HostChoice.h"

namespace Bootstrap {

namespace {}  // namespace

void reportNotice(const std::string& title, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
}

void reportError(int* argc, char*** argv, const std::string& title, const std::string& text) {
  reportNotice(title, text);
  // gtk_init_check fails without a usable display, leaving only the printed line.
  if (!wantsWindowHost() || !gtk_init_check(argc, argv)) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_icon_name(GTK_WINDOW(dialog), "zib-launcher");
  (void)gtk_dialog_run(GTK_DIALOG(dialog));  // any answer closes it
  gtk_widget_destroy(dialog);
}

}  // namespace Bootstrap
