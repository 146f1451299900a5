/*
 * Drives the splash window on the GTK main loop. run builds the window unless refreshBackground
 * already did, shows it and blocks in gtk_main until quit; other threads reach it only through
 * post. Loading a background sets the window size, and every change of size or content goes
 * through _layout, which places the close button, bar, notes panel and status band from the bottom
 * up and recentres the window. Progress and stage reports feed an UpdateStatus whose text is
 * throttled and copied to the label and to X11 window properties. Dialogs run modally through
 * _runDialog, and destroying the window clears each widget pointer it handles so later calls
 * return early.
 */
#include "GtkFrontEnd.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <signal.h>

#include <algorithm>

#include "ErrorText.h"
#include "FailureChoices.h"
#include "PathResolver.h"
#include "WindowIcon.h"

namespace LinuxHost {

namespace {

// Heap box that carries a task from any thread to the main loop; _runPosted deletes it once the
// task has run.
struct PostedTask {
  HostFrontEnd::Task task;
};

// White text with a shadow on a translucent dark band: readable over a light
// and over a dark picture alike.
constexpr char kStatusStyle[] =
    "#status { color: #ffffff; background-color: rgba(0, 0, 0, 0.55);"
    " text-shadow: 0 1px 2px rgba(0, 0, 0, 0.9); padding: 2px 6px; border-radius: 3px;"
    " font-size: 9pt; }";

// the release notes: the status band's colours, several wrapped lines
constexpr char kNotesStyle[] =
    "#notes { background-color: rgba(0, 0, 0, 0.55); border-radius: 3px; }"
    " #notes-text { color: #ffffff; text-shadow: 0 1px 2px rgba(0, 0, 0, 0.9);"
    " padding: 4px 6px; font-size: 9pt; }";

// a status line changes at most this often (microseconds), but for a stage
constexpr gint64 kStatusRedrawUs = 200000;

// Monotonic clock in seconds for UpdateStatus, so its time-based estimates are not thrown by
// wall-clock changes.
double _nowSeconds() { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

// Idle callback on the GTK thread: runs the task once, frees the box and returns G_SOURCE_REMOVE
// so the source is dropped.
gboolean _runPosted(gpointer data) {
  PostedTask* posted = static_cast<PostedTask*>(data);
  posted->task();
  delete posted;
  return G_SOURCE_REMOVE;
}

}  // namespace

// The constructor itself never fails; ok() tells whether gtk_init_check opened a display, and the
// caller has to check it before building any window.
GtkFrontEnd::GtkFrontEnd(int* argc, char*** argv) { _ok = gtk_init_check(argc, argv); }

GtkFrontEnd::~GtkFrontEnd() = default;

void GtkFrontEnd::post(Task task) {
  // g_idle_add is safe from any thread; the task runs in the GTK main loop
  g_idle_add_full(G_PRIORITY_DEFAULT, _runPosted, new PostedTask{std::move(task)}, nullptr);
}

// Widget tree: window, event box, fixed container; the background is put first so later children
// draw over it, and every child starts at 0,0 until _layout places it.
void GtkFrontEnd::_buildWindow() {
  _window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  applyWindowIcon(GTK_WINDOW(_window));
  gtk_window_set_title(GTK_WINDOW(_window), _title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(_window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(_window), FALSE);

  // an event box under everything lets a drag on the background move the window
  GtkWidget* events = gtk_event_box_new();
  // Button presses must be asked for on the event box, or _onButtonPress never fires.
  gtk_widget_add_events(events, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(events, "button-press-event", G_CALLBACK(_onButtonPress), this);
  gtk_container_add(GTK_CONTAINER(_window), events);

  _fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(events), _fixed);
  _background = gtk_image_new();
  gtk_fixed_put(GTK_FIXED(_fixed), _background, 0, 0);

  _closeButton = gtk_button_new_from_icon_name("window-close", GTK_ICON_SIZE_BUTTON);
  gtk_widget_set_name(_closeButton, "close");
  gtk_button_set_relief(GTK_BUTTON(_closeButton), GTK_RELIEF_NONE);
  g_signal_connect(_closeButton, "clicked", G_CALLBACK(_onCloseClicked), this);
  gtk_fixed_put(GTK_FIXED(_fixed), _closeButton, 0, 0);

  _progressBar = gtk_progress_bar_new();
  gtk_fixed_put(GTK_FIXED(_fixed), _progressBar, 0, 0);

  _statusLabel = gtk_label_new("");
  gtk_widget_set_name(_statusLabel, "status");
  gtk_label_set_ellipsize(GTK_LABEL(_statusLabel), PANGO_ELLIPSIZE_END);
  gtk_label_set_xalign(GTK_LABEL(_statusLabel), 0.0f);
  // The provider goes on this label's style context only, so the style reaches the status band
  // alone; the context keeps its own reference, so the local one is released at once.
  GtkCssProvider* style = gtk_css_provider_new();
  gtk_css_provider_load_from_data(style, kStatusStyle, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(_statusLabel),
                                 GTK_STYLE_PROVIDER(style),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(style);
  gtk_fixed_put(GTK_FIXED(_fixed), _statusLabel, 0, 0);
  _buildNotes();

  // destroy clears the widget pointers and reports the close; map-event reports the first
  // appearance.
  g_signal_connect(_window, "destroy", G_CALLBACK(_onDestroy), this);
  g_signal_connect(_window, "map-event", G_CALLBACK(_onMapped), this);
  // GTK reports a hidden widget's preferred size as 0 x 0: the controls are
  // made visible now (the window itself only in run()), so that the layout
  // measures the real close button and progress bar
  gtk_widget_show_all(events);
  // the band shows only once there is something to say; it stays mapped (and
  // measured by the layout), only transparent
  gtk_widget_set_opacity(_statusLabel, 0.0);
  gtk_widget_hide(_notesPanel);
  _layout();
}

// A scrolled window that never scrolls sideways, holding a word-wrapping label aligned top-left;
// one provider styles both, one selector each.
void GtkFrontEnd::_buildNotes() {
  _notesPanel = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_widget_set_name(_notesPanel, "notes");
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(_notesPanel), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  _notesLabel = gtk_label_new("");
  gtk_widget_set_name(_notesLabel, "notes-text");
  gtk_label_set_line_wrap(GTK_LABEL(_notesLabel), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(_notesLabel), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_xalign(GTK_LABEL(_notesLabel), 0.0f);
  gtk_label_set_yalign(GTK_LABEL(_notesLabel), 0.0f);
  GtkCssProvider* style = gtk_css_provider_new();
  gtk_css_provider_load_from_data(style, kNotesStyle, -1, nullptr);
  for (GtkWidget* w : {_notesPanel, _notesLabel})
    gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(style),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(style);
  gtk_container_add(GTK_CONTAINER(_notesPanel), _notesLabel);
  gtk_fixed_put(GTK_FIXED(_fixed), _notesPanel, 0, 0);
}

// Zero while hidden, so _layout leaves no gap; else kNotesHeight capped at a third of the height,
// e.g. 83 for a 250-pixel background (250 / 3) and 96 for a 400-pixel one.
int GtkFrontEnd::_notesHeight() const {
  if (_notesPanel == nullptr || !gtk_widget_get_visible(_notesPanel)) return 0;
  return std::min(kNotesHeight, _height / 3);
}

void GtkFrontEnd::_showNotes(const Launcher::StageReport& report) {
  if (_notesPanel == nullptr) return;
  // the notes are displayable text (CUpdateINFO::displayableNotes): set as
  // text, never as markup
  const std::string text = report.notes.empty()
                               ? std::string()
                               : "What's new in " +
                                     std::string(Launcher::componentLabel(report.component)) + " " +
                                     report.version + ":\n" + report.notes;
  // Equal text, including two reports without notes, does nothing, so repeated stage reports
  // neither reset the scroll position nor lay out again.
  if (text == _shownNotes) return;
  _shownNotes = text;
  gtk_label_set_text(GTK_LABEL(_notesLabel), text.c_str());
  // _notesHeight reads this visibility, so the _layout call below opens or closes the panel's gap.
  gtk_widget_set_visible(_notesPanel, !text.empty());
  // a new text starts at its first line
  gtk_adjustment_set_value(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(_notesPanel)),
                           0.0);
  _publishProperty("_ZIB_NOTES", text);
  _layout();
}

// Before the window is realised, or on a backend other than X11, there is no X window to write to
// and it returns quietly.
void GtkFrontEnd::_publishProperty(const char* name, const std::string& text) {
  GdkWindow* window = _window != nullptr ? gtk_widget_get_window(_window) : nullptr;
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return;
  gdk_property_change(window, gdk_atom_intern(name, FALSE),
                      gdk_atom_intern_static_string("UTF8_STRING"), 8, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(text.data()), static_cast<gint>(text.size()));
}

// On failure the GError is freed and the previous image and size stay; on success the window takes
// the picture's size.
bool GtkFrontEnd::_loadBackground(const std::string& path) {
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (image == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  _width = gdk_pixbuf_get_width(image);
  _height = gdk_pixbuf_get_height(image);
  // The image widget keeps its own reference, so the pixbuf is unreferenced right after.
  if (_background != nullptr) gtk_image_set_from_pixbuf(GTK_IMAGE(_background), image);
  g_object_unref(image);
  _layout();
  return true;
}

// Lays out bottom up: the bar kProgressBottom above the edge, the notes panel kStatusGap above the
// bar, the status band kStatusGap above whichever is higher; for 416 x 250 the bar is 368 wide at
// x 24.
void GtkFrontEnd::_layout() {
  if (_window == nullptr) return;
  gtk_widget_set_size_request(_fixed, _width, _height);
  gtk_window_resize(GTK_WINDOW(_window), _width, _height);

  GtkRequisition closeSize, barSize;
  gtk_widget_get_preferred_size(_closeButton, nullptr, &closeSize);
  gtk_fixed_move(GTK_FIXED(_fixed), _closeButton, _width - kCloseMargin - closeSize.width,
                 kCloseMargin);

  // Backgrounds narrower than 48 pixels would give zero or negative widths, so 1 is requested
  // instead.
  const int barWidth = _width - 2 * kProgressX;
  gtk_widget_set_size_request(_progressBar, barWidth > 0 ? barWidth : 1, -1);
  gtk_widget_get_preferred_size(_progressBar, nullptr, &barSize);
  gtk_fixed_move(GTK_FIXED(_fixed), _progressBar, kProgressX,
                 _height - kProgressBottom - barSize.height);

  // the notes panel, when shown, between the bar and the status line
  const int notesHeight = _notesHeight();
  // With a 250-high window and a bar 10 high, notes hidden: 250 - 7 - 10 - 3 = 230, which becomes
  // the status band's bottom.
  const int notesTop = _height - kProgressBottom - barSize.height - kStatusGap - notesHeight;
  if (notesHeight > 0) {
    gtk_widget_set_size_request(_notesPanel, barWidth > 0 ? barWidth : 1, notesHeight);
    gtk_fixed_move(GTK_FIXED(_fixed), _notesPanel, kProgressX, notesTop);
  }
  // Notes shown in the same window: the panel's top is 230 - 83 = 147 and the band's bottom one
  // gap higher, 144.
  const int statusBottom = notesHeight > 0 ? notesTop - kStatusGap : notesTop;

  GtkRequisition statusSize;
  gtk_widget_set_size_request(_statusLabel, barWidth > 0 ? barWidth : 1, -1);
  gtk_widget_get_preferred_size(_statusLabel, nullptr, &statusSize);
  gtk_fixed_move(GTK_FIXED(_fixed), _statusLabel, kProgressX, statusBottom - statusSize.height);
  _centre();
}

// Uses the primary monitor, else the first one; without a display the window stays put. E.g. 1920
// x 1080 and 416 x 250 give 752, 415.
void GtkFrontEnd::_centre() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
  if (monitor == nullptr && display != nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle screen;
  gdk_monitor_get_geometry(monitor, &screen);
  gtk_window_move(GTK_WINDOW(_window), screen.width / 2 - _width / 2,
                  screen.height / 2 - _height / 2);
}

// Clamped to 0..100 once, so the bar and the status model see the same fraction.
void GtkFrontEnd::setProgress(double percent) {
  if (_progressBar == nullptr) return;
  const double clamped = percent < 0 ? 0 : percent > 100 ? 100 : percent;
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(_progressBar), clamped / 100.0);
  _updateStatus.setProgress(clamped / 100.0, _nowSeconds());
  // speed and bytes change with every piece; the eye needs a few a second
  const gint64 now = g_get_monotonic_time();
  // Redraws the status at most every 200 ms but always at 100, so the finished state is shown;
  // skipped calls still move the bar and feed the model.
  if (now - _lastStatusDraw < kStatusRedrawUs && clamped < 100) return;
  _lastStatusDraw = now;
  _showStatus();
}

// A stage always redraws and restarts the throttle, so the next progress redraw waits its 200 ms
// from here.
void GtkFrontEnd::setStage(const Launcher::StageReport& report) {
  _updateStatus.setStage(report, _nowSeconds());
  _lastStatusDraw = g_get_monotonic_time();
  _showNotes(report);
  _showStatus();
}

// Unchanged text skips the label and property update; empty text hides the band by opacity only,
// keeping its size in the layout.
void GtkFrontEnd::_showStatus() {
  if (_statusLabel == nullptr) return;
  const std::string text = _updateStatus.text();
  if (text == _shownStatus) return;
  _shownStatus = text;
  gtk_label_set_text(GTK_LABEL(_statusLabel), text.c_str());
  gtk_widget_set_opacity(_statusLabel, text.empty() ? 0.0 : 1.0);
  GdkWindow* window = _window != nullptr ? gtk_widget_get_window(_window) : nullptr;
  if (window != nullptr && GDK_IS_X11_WINDOW(window)) {
    gdk_property_change(window, gdk_atom_intern_static_string("_ZIB_STATUS"),
                        gdk_atom_intern_static_string("UTF8_STRING"), 8, GDK_PROP_MODE_REPLACE,
                        reinterpret_cast<const guchar*>(text.data()),
                        static_cast<gint>(text.size()));
  }
}

void GtkFrontEnd::raiseWindow() {
  if (_window == nullptr) return;
  GdkWindow* window = gtk_widget_get_window(_window);
  if (window != nullptr) gdk_window_raise(window);
  // A real X server timestamp accompanies the request to present the window; other backends get
  // GDK_CURRENT_TIME.
  const guint32 time = window != nullptr && GDK_IS_X11_WINDOW(window)
                           ? gdk_x11_get_server_time(window)
                           : GDK_CURRENT_TIME;
  gtk_window_present_with_time(GTK_WINDOW(_window), time);
}

// The pid is ignored; the run is reported as cancelled by the user.
int GtkFrontEnd::alreadyRunning(int) { return Launcher::USERCANCELED; }

int GtkFrontEnd::exitStatus(bool, Launcher::RESULT_CODE) const { return 0; }

void GtkFrontEnd::setTitle(const std::string& title) {
  _title = title;
  if (_window != nullptr) gtk_window_set_title(GTK_WINDOW(_window), _title.c_str());
}

// Building here lets the background, and with it the window size, be set before run shows the
// window.
void GtkFrontEnd::refreshBackground() {
  if (_window == nullptr) _buildWindow();
  // the persist-storage copy first, then the bundle's; the first that loads wins
  // (none: the window stays plain)
  (void)Launcher::PathResolver::BGImage(
      [this](const std::string& candidate) { return _loadBackground(candidate); });
}

void GtkFrontEnd::closeWindow() {
  // a message still waiting goes with the window: its wait ends, and the
  // process can end (a termination request while the message shows)
  if (_dialog != nullptr) gtk_dialog_response(GTK_DIALOG(_dialog), GTK_RESPONSE_CLOSE);
  // After a destroy _onDestroy has cleared _window, so a second close does nothing.
  if (_window == nullptr) return;
  gtk_widget_destroy(_window);
}

// The text passes through "%s", so a '%' in it is printed rather than read as a format.
void GtkFrontEnd::showMessageBox(const std::string& title, const std::string& text) {
  GtkWidget* dialog =
      gtk_message_dialog_new(_window != nullptr ? GTK_WINDOW(_window) : nullptr, GTK_DIALOG_MODAL,
                             GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  (void)_runDialog(dialog);
}

// first_button_text is null, so no button is added and the trailing arguments are not read.
GtkWidget* GtkFrontEnd::_buildErrorDialog(const Launcher::SErrorMessage& message) {
  GtkWidget* dialog = gtk_dialog_new_with_buttons(
      message.title.c_str(), _window != nullptr ? GTK_WINDOW(_window) : nullptr, GTK_DIALOG_MODAL,
      nullptr, GTK_RESPONSE_NONE, nullptr);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(row), 12);
  GtkWidget* icon = gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG);
  gtk_widget_set_valign(icon, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_box_pack_start(GTK_BOX(row), column, TRUE, TRUE, 0);
  // plain text, never markup: a server's or a folder's name may contain '<'
  const auto addText = [column](const std::string& text, const char* name) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_widget_set_name(label, name);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_box_pack_start(GTK_BOX(column), label, FALSE, FALSE, 0);
    return label;
  };
  addText(message.sentence, "sentence");
  if (!message.facts.empty()) addText(message.facts, "facts");
  // Details wrap even inside long words, so paths and ids do not push the dialog past 60
  // characters.
  if (!message.details.empty()) {
    GtkWidget* expander = gtk_expander_new_with_mnemonic("_Details");
    gtk_widget_set_name(expander, "details");
    GtkWidget* details = gtk_label_new(message.details.c_str());
    gtk_label_set_selectable(GTK_LABEL(details), TRUE);
    gtk_label_set_xalign(GTK_LABEL(details), 0.0f);
    gtk_label_set_line_wrap(GTK_LABEL(details), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(details), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(details), 60);
    gtk_widget_set_margin_top(details, 4);
    gtk_container_add(GTK_CONTAINER(expander), details);
    gtk_box_pack_start(GTK_BOX(column), expander, FALSE, FALSE, 0);
  }
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), row, TRUE, TRUE, 0);
  // Only the content is shown here; gtk_dialog_run shows the dialog itself.
  gtk_widget_show_all(row);
  return dialog;
}

void GtkFrontEnd::showErrorMessage(const Launcher::SErrorMessage& message) {
  GtkWidget* dialog = _buildErrorDialog(message);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Close", GTK_RESPONSE_CLOSE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  (void)_runDialog(dialog);
}

// gtk_dialog_run spins a nested loop, so posted tasks and signal handlers still run while it
// waits; that is how closeWindow can answer the open dialog.
int GtkFrontEnd::_runDialog(GtkWidget* dialog) {
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  _dialog = dialog;
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  _dialog = nullptr;
  gtk_widget_destroy(dialog);
  return response;
}

// Same content as showErrorMessage; only the buttons differ, and their response is mapped by
// failureChoiceOf.
Launcher::FailureChoice GtkFrontEnd::askAfterFailure(const Launcher::SErrorMessage& message,
                                                     bool offerRetry, bool offerPlayOffline,
                                                     bool offerRepair) {
  GtkWidget* dialog = _buildErrorDialog(message);
  addFailureChoices(GTK_DIALOG(dialog), offerRetry, offerPlayOffline, offerRepair);
  return failureChoiceOf(_runDialog(dialog));
}

void GtkFrontEnd::showNotice(const std::string& text) {
  GtkWidget* dialog =
      gtk_message_dialog_new(_window != nullptr ? GTK_WINDOW(_window) : nullptr, GTK_DIALOG_MODAL,
                             GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Playing offline");
  (void)_runDialog(dialog);
}

// Handlers are stored before the window is built so _onDestroy and _onMapped find them; returns
// the status last given to quit.
int GtkFrontEnd::run(AppearedHandler appeared, ClosedHandler closed) {
  _appeared = std::move(appeared);
  _closed = std::move(closed);
  if (_window == nullptr) _buildWindow();
  // a termination request closes the window like the close button does
  for (int signal : {SIGINT, SIGTERM}) {
    // The handler stays installed, so a repeated signal calls closeWindow again, which returns
    // early once the window is gone.
    g_unix_signal_add(
        signal,
        [](gpointer self) -> gboolean {
          static_cast<GtkFrontEnd*>(self)->closeWindow();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  // The children were shown in _buildWindow; this shows the window itself, then centres and
  // presents it.
  gtk_widget_show_all(_window);
  _centre();
  gtk_window_present(GTK_WINDOW(_window));
  // Destroying the window does not end this loop by itself; only quit does, e.g. from the
  // ClosedHandler.
  gtk_main();
  return _status;
}

// Outside a running loop the call only records the status.
void GtkFrontEnd::quit(int status) {
  _status = status;
  if (gtk_main_level() > 0) gtk_main_quit();
}

// Only a single primary-button press starts a move; double clicks and other buttons return FALSE
// and go on unhandled.
gboolean GtkFrontEnd::_onButtonPress(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* frontEnd = static_cast<GtkFrontEnd*>(self);
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    gtk_window_begin_move_drag(GTK_WINDOW(frontEnd->_window), event->button,
                               static_cast<int>(event->x_root), static_cast<int>(event->y_root),
                               event->time);
    return TRUE;
  }
  return FALSE;
}

void GtkFrontEnd::_onCloseClicked(GtkButton*, gpointer self) {
  // Logs the click through GLib's message log before closing.
  g_message("Action_CloseBtn");
  static_cast<GtkFrontEnd*>(self)->closeWindow();
}

// Each pointer cleared here is cleared before the ClosedHandler runs, so later setters return
// early instead of touching destroyed widgets.
void GtkFrontEnd::_onDestroy(GtkWidget*, gpointer self) {
  auto* frontEnd = static_cast<GtkFrontEnd*>(self);
  frontEnd->_window = nullptr;
  frontEnd->_progressBar = nullptr;
  frontEnd->_statusLabel = nullptr;
  frontEnd->_notesPanel = nullptr;
  frontEnd->_notesLabel = nullptr;
  frontEnd->_background = nullptr;
  frontEnd->_closeButton = nullptr;
  if (frontEnd->_closed) frontEnd->_closed();
}

// map-event can fire again after an unmap; the flag keeps the AppearedHandler to the first time,
// and FALSE lets other handlers see the event.
gboolean GtkFrontEnd::_onMapped(GtkWidget*, GdkEvent*, gpointer self) {
  auto* frontEnd = static_cast<GtkFrontEnd*>(self);
  if (!frontEnd->_appearedOnce) {
    frontEnd->_appearedOnce = true;
    if (frontEnd->_appeared) frontEnd->_appeared();
  }
  return FALSE;
}

}  // namespace LinuxHost
