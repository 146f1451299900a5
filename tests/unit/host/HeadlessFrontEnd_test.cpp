/*
 * Tests the front end that runs without a window and writes its status to standard error. Output
 * is captured by pointing file descriptor 2 at a temporary file. In piped mode it prints plain
 * lines, at most one per stage and one per tenth of progress; in terminal mode it redraws a single
 * bar line. Further tests cover release notes printed once per version, exit statuses including
 * those after a signal, and the signal-watching thread that lives only as long as run().
 */
#include "HeadlessFrontEnd.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "HostExitStatus.h"
#include "TestDirs.h"

namespace {

// Sends standard error to a file for the scope; text() reads what came.
class StderrCapture {
 public:
  // stderr is flushed before the switch so earlier output does not land in the capture. After dup2
  // the stream can be closed, because descriptor 2 keeps the file open.
  StderrCapture() : _path(_dir.sub("stderr")) {
    std::fflush(stderr);
    _saved = ::dup(STDERR_FILENO);
    std::FILE* file = std::fopen(_path.c_str(), "w");
    ::dup2(::fileno(file), STDERR_FILENO);
    std::fclose(file);
  }
  ~StderrCapture() { _restore(); }
  // Restores first, which flushes stderr and ends the capture, so the file holds everything
  // written so far.
  std::string text() {
    _restore();
    return ZibTest::readText(_path);
  }

 private:
  void _restore() {
    // _saved is -1 after the first restore, so text() and the destructor may both call this.
    if (_saved < 0) return;
    std::fflush(stderr);
    ::dup2(_saved, STDERR_FILENO);
    ::close(_saved);
    _saved = -1;
  }
  ZibTest::ScopedTempDir _dir;
  std::string _path;
  int _saved = -1;
};

Launcher::StageReport _download(uint64_t bytes) {
  Launcher::StageReport report;
  report.stage = Launcher::UpdateStage::DOWNLOADING;
  report.component = Launcher::UPDATE::APP_GAME;
  report.version = "1.1";
  report.totalBytes = bytes;
  return report;
}

size_t _count(const std::string& text, char c) {
  size_t n = 0;
  for (char x : text) n += x == c ? 1 : 0;
  return n;
}

TEST(HeadlessFrontEnd, PipedOutputIsPlainLinesOnePerStageAndTenth) {
  LinuxHost::HeadlessFrontEnd frontEnd(false);
  StderrCapture capture;
  Launcher::StageReport checking;
  checking.stage = Launcher::UpdateStage::CHECKING;
  frontEnd.setStage(checking);
  // 1001 progress values during checking; the later line count shows these add at most one line
  // per tenth.
  for (int i = 0; i <= 1000; ++i) frontEnd.setProgress(i / 10.0);
  frontEnd.setStage(_download(500000000));
  // a download reports every piece: 10000 values make at most ten more lines
  for (int i = 0; i <= 10000; ++i) frontEnd.setProgress(i / 100.0);
  Launcher::StageReport installing = _download(0);
  installing.stage = Launcher::UpdateStage::INSTALLING;
  frontEnd.setStage(installing);
  frontEnd.setProgress(-5.0);   // clamped to 0: nothing new
  frontEnd.setProgress(250.0);  // clamped to 100
  frontEnd.showMessageBox("Error", "Fatal error FAIL_TO_DOWNLOAD\nPID: abc");
  const std::string text = capture.text();

  EXPECT_EQ(std::string::npos, text.find('\r')) << text;
  EXPECT_EQ(std::string::npos, text.find('\033')) << text;
  EXPECT_EQ(0u, text.rfind("Checking for updates\n", 0)) << text;
  // The first download line, written before any progress, shows 0 B of 500.0 MB; 500000000 bytes
  // print as 500.0 MB.
  EXPECT_NE(std::string::npos, text.find("\nDownloading game 1.1: 0 B/500.0 MB\n")) << text;
  // Half of the total is printed as 250.0 of 500.0 MB.
  EXPECT_NE(std::string::npos, text.find("\nDownloading game 1.1: 250.0/500.0 MB")) << text;
  EXPECT_NE(std::string::npos,
            text.find("\nInstalling game 1.1\nError: Fatal error FAIL_TO_DOWNLOAD\n"))
      << text;
  // A newline inside the message text is printed as is, after the title and colon.
  EXPECT_NE(std::string::npos, text.find("\nError: Fatal error FAIL_TO_DOWNLOAD\nPID: abc\n"));
  // checking: 1; downloading: 1 + 10; installing: 1 (no per-file percent); the message: 2
  EXPECT_LE(_count(text, '\n'), 16u) << text;
}

// In terminal mode each update starts with a carriage return, draws a 20-cell bar and percent, and
// ends with an erase-to-end-of-line code. A message first ends the bar line with a newline; a
// second message needs no extra one.
TEST(HeadlessFrontEnd, OnATerminalOneLineIsRedrawnAndEndedBeforeAMessage) {
  LinuxHost::HeadlessFrontEnd frontEnd(true);
  StderrCapture capture;
  frontEnd.setStage(_download(2000000));
  frontEnd.setProgress(100.0);
  frontEnd.showMessageBox("Error", "Fatal error FAIL_TO_DOWNLOAD");
  frontEnd.showMessageBox("Notice", "second");
  const std::string text = capture.text();
  EXPECT_EQ(
      "\r[                    ]   0% Downloading game 1.1: 0 B/2.0 MB\033[K"
      "\r[####################] 100% Downloading game 1.1: 2.0/2.0 MB\033[K"
      "\nError: Fatal error FAIL_TO_DOWNLOAD\nNotice: second\n",
      text);
}

// In both modes the notes come first, headed by component and version, with every line, even an
// empty one, indented by two spaces. Installing the same version does not print them again, and a
// target without notes prints none.
TEST(HeadlessFrontEnd, ReleaseNotesArePrintedOncePerVersionBeforeItsStatus) {
  for (const bool terminal : {false, true}) {
    LinuxHost::HeadlessFrontEnd frontEnd(terminal);
    StderrCapture capture;
    Launcher::StageReport download = _download(1000);
    download.notes = "# Korrin 1.1\n\n* Salt Marshes";
    frontEnd.setStage(download);
    frontEnd.setProgress(50.0);
    Launcher::StageReport installing = download;
    installing.stage = Launcher::UpdateStage::INSTALLING;
    frontEnd.setStage(installing);
    Launcher::StageReport loader = _download(1000);
    loader.component = Launcher::UPDATE::APP_LOADER;
    loader.version = "2.0";
    frontEnd.setStage(loader);  // no notes: nothing more printed
    const std::string text = capture.text();
    const std::string notes = "What's new in game 1.1:\n  # Korrin 1.1\n  \n  * Salt Marshes\n";
    EXPECT_EQ(0u, text.find(notes)) << terminal << ": " << text;
    EXPECT_EQ(text.find(notes), text.rfind("What's new")) << terminal << ": " << text;
    // The status line for the download follows the notes.
    EXPECT_NE(std::string::npos, text.find("Downloading game 1.1", notes.size())) << text;
  }
}

// SUCCESS, RESTART and RUNNING_GAME all give 0; a failure gives its own code, and having no result
// gives 1. After a signal the terminal status is 128 plus the signal number, whatever the result.
TEST(HeadlessFrontEnd, ExitStatusTellsSuccessFailureAndSignals) {
  LinuxHost::HeadlessFrontEnd frontEnd(false);
  EXPECT_EQ(0, frontEnd.exitStatus(true, Launcher::SUCCESS));
  EXPECT_EQ(0, frontEnd.exitStatus(true, Launcher::RESTART));
  EXPECT_EQ(0, frontEnd.exitStatus(true, Launcher::RUNNING_GAME));
  EXPECT_EQ(35, frontEnd.exitStatus(true, Launcher::FAIL_TO_DOWNLOAD));
  EXPECT_EQ(1, frontEnd.exitStatus(false, Launcher::SUCCESS));
  for (int signal : {2, 15})
    EXPECT_EQ(128 + signal,
              LinuxHost::terminalExitStatus(true, Launcher::FAIL_TO_DOWNLOAD, signal));
  StderrCapture capture;
  // Prints the other instance's pid on standard error and returns the front end's already-running
  // status.
  EXPECT_EQ(LinuxHost::kExitAlreadyRunning, frontEnd.alreadyRunning(4242));
  EXPECT_EQ("ZIB.launcher: already running (pid 4242)\n", capture.text());
}

// Threads of this process, from /proc/self/task.
size_t _threadCount() {
  // Counts every entry except . and ..; returns 0 when the folder cannot be opened.
  size_t count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
  ::closedir(dir);
  return count;
}

// SIGTERM closes the stand-in window; the thread that watched for it belongs
// to the front end and is gone once run() returns, so it can never post to a
// front end that died.
TEST(HeadlessFrontEnd, ACloseSignalEndsRunAndItsWatcherEndsWithRun) {
  LinuxHost::HeadlessFrontEnd frontEnd(false);
  const size_t threadsBefore = _threadCount();
  StderrCapture capture;
  int closes = 0;
  // The appeared handler sends SIGTERM to this process. The close handler quits with 7, which
  // run() returns. Afterwards exitStatus reports 128 plus SIGTERM even with a result at hand, and
  // "cancelled" is printed.
  const int status = frontEnd.run([] { ::kill(::getpid(), SIGTERM); },
                                  [&] {
                                    ++closes;
                                    frontEnd.quit(7);
                                  });
  EXPECT_EQ(7, status);
  EXPECT_EQ(1, closes);
  EXPECT_EQ(128 + SIGTERM, frontEnd.exitStatus(true, Launcher::FAIL_TO_DOWNLOAD));
  EXPECT_EQ(threadsBefore, _threadCount()) << "the signal watcher still runs";
  EXPECT_EQ("cancelled\n", capture.text());
}

}  // namespace
