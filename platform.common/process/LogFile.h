#pragma once
// The launcher's two file logs.
//
// The run log is always written: lines of level info and above, in
// "<state folder>/launcher.log" where the state folder is
// $XDG_STATE_HOME/zib-launcher/ (an absolute XDG_STATE_HOME only), else
// ~/.local/state/zib-launcher/. Each run starts a new file and keeps the four
// before it (launcher.1.log is the run before, up to launcher.4.log); a run
// writes at most kRunLogMaxBytes, then one line saying the rest was left out.
// It is what the player's error message points at ("Log: ...").
//
// The debug log, "Output.launcher.log", is written only when ZIB_LOG_LEVEL
// names a log level (any level switches every line on); its folder is
// ZIB_LOG_PATH, else the launcher storage folder (the desktop when the
// launcher needs elevated rights).
//
// No line of the run log carries a user name, a password or a query string
// of a URL (withoutSecrets); the debug log is the developer's and keeps them.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "util/Logger.h"

namespace Launcher {

// One run's log file in `folder`, rotated when opened. Safe from any thread.
class CRunLog {
 public:
  static constexpr int kKeptRuns = 5;
  static constexpr uint64_t kRunLogMaxBytes = 1024 * 1024;

  // Nothing is touched until open().
  CRunLog(std::string folder, uint64_t maxBytes = kRunLogMaxBytes);
  ~CRunLog();
  CRunLog(const CRunLog&) = delete;
  CRunLog& operator=(const CRunLog&) = delete;

  // Creates the folder, moves launcher.log to launcher.1.log, launcher.1.log
  // to launcher.2.log and so on (launcher.4.log is dropped) and starts an
  // empty launcher.log. False when the file cannot be created: every write
  // is then dropped and path() is empty.
  [[nodiscard]] bool open();
  // Appends "<UTC time> [<level>] <line>" (without secrets) and a line feed,
  // flushed at once; past the size bound, one last line saying so.
  void write(_Util::LogLevel level, const std::string& line);
  // The open file's path, empty before a successful open().
  std::string path() const;

  // The file of the run `age` runs back: 0 is launcher.log, 1 launcher.1.log.
  static std::string fileName(int age);

 private:
  const std::string _folder;
  const uint64_t _maxBytes;
  mutable std::mutex _mutex;
  FILE* _file = nullptr;
  std::string _path;
  uint64_t _written = 0;
  bool _full = false;
};

// $XDG_STATE_HOME/zib-launcher/ (absolute values only), else
// <home>/.local/state/zib-launcher/; empty without a home.
std::string runLogDirectory();

// `line` with the user name and password of each URL and each URL's query
// and fragment ("?…") removed.
std::string withoutSecrets(const std::string& line);

// Appends "<UTC time> [<level>] <message>" and a line feed to the debug log;
// an empty message writes nothing. A file that cannot be written is ignored.
void writeLog(_Util::LogLevel level, const char* message);

// The log the player is pointed at: the run log once it is open, else the
// debug log while that is on (ZIB_LOG_LEVEL names a level), else empty.
std::string logFilePath();

// Registers the file listeners with the process logger and opens the run
// log, once per process. `launcherNeedsPrivilege` is the host's answer for
// the launcher's folder: the first call's answer puts the debug log on the
// desktop when no ZIB_LOG_PATH names a folder (the folder is decided once, at
// the first line written or asked).
void installFileLogListener(bool launcherNeedsPrivilege);

}  // namespace Launcher
