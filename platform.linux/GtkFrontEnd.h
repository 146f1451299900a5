#pragma once
// The splash window: an undecorated GTK 3 window showing "Launcher_bg.bmp"
// (416 x 250 without one), a close button in the top-right corner and a
// progress bar along the bottom. Above the bar, over the bottom of the splash,
// a status line (white text with a shadow on a translucent dark band, legible
// on any picture) tells the stage, bytes, speed and time left; the same text
// is published on the window as the X11 property _ZIB_STATUS (UTF-8), so that
// tools and tests can read what the player sees. It moves when the background
// is dragged. The window and its messages carry the game's name from the
// launcher configuration as their title ("ZIB Launcher" without one).
// While a stage report carries release notes, a panel of a few lines (the
// notes under "What's new in game 1.2:", wrapped, scrollable) sits between the
// status line and the bar, which moves the status line up; it is hidden, and
// the layout as without it, when there are none. Its text is published as
// _ZIB_NOTES (UTF-8, empty when hidden).

#include <gtk/gtk.h>

#include <string>

#include "HostFrontEnd.h"
#include "UpdateStatus.h"

namespace LinuxHost {

class GtkFrontEnd : public HostFrontEnd {
 public:
  // Initialises GTK; false in ok() when no display can be opened.
  GtkFrontEnd(int* argc, char*** argv);
  ~GtkFrontEnd() override;
  bool ok() const { return _ok; }

  void post(Task task) override;
  void setProgress(double percent) override;
  void setStage(const Launcher::StageReport& report) override;
  // Raises the window and asks the window manager to activate it.
  void raiseWindow() override;
  // Quietly 1: the running launcher was asked to come to the front.
  int alreadyRunning(int pid) override;
  // Always 0.
  int exitStatus(bool hasResult, Launcher::RESULT_CODE final) const override;
  void setTitle(const std::string& title) override;
  void refreshBackground() override;
  void closeWindow() override;
  void showMessageBox(const std::string& title, const std::string& text) override;
  // The sentence and its facts as plain text, the code's name, the run id and
  // the log's path under a "Details" expander (closed), and a Close button.
  void showErrorMessage(const Launcher::SErrorMessage& message) override;
  // The message as showErrorMessage lays it out, with the buttons of
  // FailureChoices.h; modal like showMessageBox.
  Launcher::FailureChoice askAfterFailure(const Launcher::SErrorMessage& message, bool offerRetry,
                                          bool offerPlayOffline, bool offerRepair) override;
  // A modal information message titled "Playing offline" with OK.
  void showNotice(const std::string& text) override;
  int run(AppearedHandler appeared, ClosedHandler closed) override;
  void quit(int status) override;

  static constexpr int kDefaultWidth = 416;
  static constexpr int kDefaultHeight = 250;
  static constexpr int kCloseMargin = 5;
  static constexpr int kProgressX = 24;
  static constexpr int kProgressBottom = 7;
  // gap between the status line and the progress bar
  static constexpr int kStatusGap = 3;
  // height of the release notes panel; at most a third of the window
  static constexpr int kNotesHeight = 96;

 private:
  void _buildWindow();
  // The error dialog for `message`, without buttons and not yet shown: the
  // one place its content is laid out. The caller adds the buttons and runs it.
  GtkWidget* _buildErrorDialog(const Launcher::SErrorMessage& message);
  // Runs `dialog` modally over the window until dismissed (closeWindow ends
  // it with GTK_RESPONSE_CLOSE), destroys it and returns its response.
  int _runDialog(GtkWidget* dialog);
  // Loads `path` as the background; false (nothing changed) when it is not a
  // usable image.
  bool _loadBackground(const std::string& path);
  void _layout();
  void _centre();
  // Shows the current status text in the label and the window property.
  void _showStatus();
  // The release notes panel: built hidden; shows the notes of `report` (or
  // hides the panel when it carries none) and lays the window out again when
  // that changed; the height it takes in the layout (0 while hidden).
  void _buildNotes();
  void _showNotes(const Launcher::StageReport& report);
  int _notesHeight() const;
  void _publishProperty(const char* name, const std::string& text);

  static gboolean _onButtonPress(GtkWidget*, GdkEventButton* event, gpointer self);
  static void _onCloseClicked(GtkButton*, gpointer self);
  static void _onDestroy(GtkWidget*, gpointer self);
  static gboolean _onMapped(GtkWidget*, GdkEvent*, gpointer self);

  bool _ok = false;
  GtkWidget* _window = nullptr;
  GtkWidget* _fixed = nullptr;
  GtkWidget* _background = nullptr;
  GtkWidget* _closeButton = nullptr;
  GtkWidget* _progressBar = nullptr;
  GtkWidget* _statusLabel = nullptr;
  GtkWidget* _notesPanel = nullptr;  // scrolled window holding _notesLabel
  GtkWidget* _notesLabel = nullptr;
  std::string _shownNotes;
  // the message box while showMessageBox waits for it, else null
  GtkWidget* _dialog = nullptr;
  int _width = kDefaultWidth;
  int _height = kDefaultHeight;
  AppearedHandler _appeared;
  ClosedHandler _closed;
  bool _appearedOnce = false;
  int _status = 0;
  std::string _title = "ZIB Launcher";
  Launcher::UpdateStatus _updateStatus;
  std::string _shownStatus;
  gint64 _lastStatusDraw = 0;
};

}  // namespace LinuxHost
