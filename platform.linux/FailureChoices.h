#pragma once
// The player's choices after a failed pass as buttons of a GTK dialog: the
// one piece the failure dialog adds to a plain message. Kept apart from the
// message's text and layout. UI thread only.

#include <gtk/gtk.h>

#include "OfflineStart.h"

namespace LinuxHost {

// Adds "Play offline", "Repair" and "Retry" (each when offered) and "Close"
// to `dialog`, in that order; Close is the default (Return), so a key press
// never starts anything the player did not pick. Each label has a mnemonic
// (Alt+P, Alt+E, Alt+R, Alt+C).
void addFailureChoices(GtkDialog* dialog, bool offerRetry, bool offerPlayOffline, bool offerRepair);

// The choice behind a response of such a dialog; any other response (the
// dialog closed, Escape, the window destroyed) is CLOSE.
Launcher::FailureChoice failureChoiceOf(int response);

}  // namespace LinuxHost
