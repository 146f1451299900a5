#include "LogFile.h"

#include <atomic>
#include <mutex>
#include <string>

#include "PathResolver.h"
#include "util/Util.h"
#include "util/Util_File.h"
#include "util/Util_String.h"

namespace Launcher {

namespace {

// The host's answer given at install; false before.
std::atomic<bool> g_launcherNeedsPrivilege{false};

bool _isLogEnabled() {
  static const bool enabled =
      _Util::toLogLevel(_Util::getEnvVar("ZIB_LOG_LEVEL")) != _Util::LogLevel::NONE;
  return enabled;
}

std::string _decideLogDirectory() {
  const char* fromEnvironment = _Util::getEnvVar("ZIB_LOG_PATH");
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
  if (g_launcherNeedsPrivilege.load()) return PathResolver::DesktopPath();
  return PathResolver::LauncherStoragePath();
}

const std::string& _logDirectory() {
  static const std::string directory = _decideLogDirectory();
  return directory;
}

}  // namespace

void writeLog(_Util::LogLevel level, const char* message) {
  if (message == nullptr || *message == '\0') return;
  const std::string& directory = _logDirectory();
  if (directory.empty()) return;
  (void)_Util::forceDirectory(directory);  // the first write reports
  const std::string path = PathResolver::concatPath(directory.c_str(), "Output.launcher.log");
  _Util::FilePtr file(_Util::fopen(path.c_str(), _Util::FMODE::APPEND), true);
  if (!file.get()) return;
  const std::string line =
      _Util::getTimeString() + " [" + _Util::toString(level) + "] " + message + "\n";
  std::fputs(line.c_str(), file.get());
}

std::string logFilePath() {
  if (!_isLogEnabled()) return "";
  const std::string& directory = _logDirectory();
  if (directory.empty()) return "";
  return PathResolver::concatPath(directory.c_str(), "Output.launcher.log");
}

void installFileLogListener(bool launcherNeedsPrivilege) {
  static std::once_flag installed;
  std::call_once(installed, [launcherNeedsPrivilege] {
    g_launcherNeedsPrivilege.store(launcherNeedsPrivilege);
    _Util::Logger::getInstance().on([](_Util::LogLevel level, const std::string& message) {
      if (_isLogEnabled()) writeLog(level, message.c_str());
    });
  });
}

}  // namespace Launcher
