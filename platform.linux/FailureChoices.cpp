/*
 * Puts the offered failure buttons on a GTK dialog under ids of our own and maps the response back
 * to a FailureChoice. Ids above zero cannot meet GTK's built-in responses, and every unknown
 * response becomes CLOSE.
 */
#include "FailureChoices.h"

namespace LinuxHost {

namespace {

// responses of our own, above GTK's (which are negative)
constexpr int kResponseRetry = 1;
constexpr int kResponsePlayOffline = 2;
constexpr int kResponseRepair = 3;

}  // namespace

void addFailureChoices(GtkDialog* dialog, bool offerRetry, bool offerPlayOffline,
                       bool offerRepair) {
  if (offerPlayOffline) gtk_dialog_add_button(dialog, "_Play offline", kResponsePlayOffline);
  if (offerRepair) gtk_dialog_add_button(dialog, "R_epair", kResponseRepair);
  if (offerRetry) gtk_dialog_add_button(dialog, "_Retry", kResponseRetry);
  // Close is added whatever is offered, so the dialog always has a way out.
  gtk_dialog_add_button(dialog, "_Close", GTK_RESPONSE_CLOSE);
  gtk_dialog_set_default_response(dialog, GTK_RESPONSE_CLOSE);
}

Launcher::FailureChoice failureChoiceOf(int response) {
  switch (response) {
    case kResponseRetry:
      return Launcher::FailureChoice::RETRY;
    case kResponsePlayOffline:
      return Launcher::FailureChoice::PLAY_OFFLINE;
    case kResponseRepair:
      return Launcher::FailureChoice::REPAIR;
    default:
      return Launcher::FailureChoice::CLOSE;
  }
}

}  // namespace LinuxHost
