/*
 * Implements the two file logs: a rotated, size-bounded run log held by one CRunLog, and a debug
 * log opened in append mode again for every line. installFileLogListener, once per process, stores
 * the host's privilege answer, opens the run log and registers one logger listener that feeds both
 * logs. The debug log's folder is decided once, at its first use, from ZIB_LOG_PATH or that stored
 * answer, so a line written before installation fixes it without the answer. logFilePath prefers
 * the run log's path, and withoutSecrets scrubs each line before it reaches the run log.
 */
#include "LogFile.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include "PathResolver.h"
#include "_const.h"
#include "util/Util.h"
#include "util/Util_File.h"
#include "util/Util_String.h"

namespace Launcher {

namespace {

constexpr const char* kDebugLogName = "Output.launcher.log";

// The host's answer given at install; false before.
std::atomic<bool> g_launcherNeedsPrivilege{false};

// Read once and kept in a static, so a later change of ZIB_LOG_LEVEL in this process is not seen.
bool _isLogEnabled() {
  static const bool enabled =
      _Util::toLogLevel(_Util::getEnvVar("ZIB_LOG_LEVEL")) != _Util::LogLevel::NONE;
  return enabled;
}

std::string _decideLogDirectory() {
  const char* fromEnvironment = _Util::getEnvVar("ZIB_LOG_PATH");
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
  // Used only when ZIB_LOG_PATH is unset or empty.
  if (g_launcherNeedsPrivilege.load()) return PathResolver::DesktopPath();
  return PathResolver::LauncherStoragePath();
}

const std::string& _logDirectory() {
  static const std::string directory = _decideLogDirectory();
  return directory;
}

std::string _debugLogPath() {
  const std::string& directory = _logDirectory();
  // Callers treat an empty path as "no debug log".
  if (directory.empty()) return "";
  return PathResolver::concatPath(directory.c_str(), kDebugLogName);
}

std::string _line(_Util::LogLevel level, const std::string& message) {
  return _Util::getTimeString() + " [" + _Util::toString(level) + "] " + message + "\n";
}

// The process's run log, made by installFileLogListener and never destroyed
// (listeners may run until the process ends).
std::atomic<CRunLog*> g_runLog{nullptr};

// Characters that end a URL inside a log line; the URL runs from just after "://" up to the first
// of these or the end of the line.
bool _endsUrl(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '"' || c == '\'' || c == ')' || c == '>';
}

}  // namespace

CRunLog::CRunLog(std::string folder, uint64_t maxBytes)
    : _folder(std::move(folder)), _maxBytes(maxBytes) {}

CRunLog::~CRunLog() {
  if (_file != nullptr) std::fclose(_file);
}

// Example: age 0 gives "launcher.log" and age 3 gives "launcher.3.log"; a negative age also gives
// "launcher.log".
std::string CRunLog::fileName(int age) {
  return age <= 0 ? "launcher.log" : "launcher." + std::to_string(age) + ".log";
}

bool CRunLog::open() {
  std::lock_guard<std::mutex> lock(_mutex);
  // A second open of an already open log changes nothing and does not rotate again.
  if (_file != nullptr) return true;
  if (_folder.empty() || !_Util::forceDirectory(_folder)) return false;
  // the oldest goes first; each older run moves one place down
  for (int age = kKeptRuns - 1; age >= 1; --age) {
    const std::string from = PathResolver::concatPath(_folder.c_str(), fileName(age - 1).c_str());
    const std::string to = PathResolver::concatPath(_folder.c_str(), fileName(age).c_str());
    if (_Util::existsFile(from)) (void)_Util::replaceFile(from, to);
  }
  const std::string path = PathResolver::concatPath(_folder.c_str(), fileName(0).c_str());
  // Opened in write mode, so launcher.log starts empty even if its move to launcher.1.log failed.
  _file = _Util::fopen(path, _Util::FMODE::WRITE);
  if (_file == nullptr) return false;
  _path = path;
  _written = 0;
  _full = false;
  return true;
}

void CRunLog::write(_Util::LogLevel level, const std::string& message) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_file == nullptr || _full) return;
  std::string line = _line(level, withoutSecrets(message));
  // Example: with maxBytes 1048576, 1048500 bytes written and a 100-byte line, 1048600 exceeds the
  // bound, so that line is replaced by the notice and every later write returns early on _full.
  if (_written + line.size() > _maxBytes) {
    _full = true;
    line = _line(_Util::LogLevel::INFO, "the rest of this run is left out: the log reached " +
                                            std::to_string(_maxBytes) + " bytes");
  }
  // Only lines that fputs accepted count toward the bound.
  if (std::fputs(line.c_str(), _file) >= 0) _written += line.size();
  std::fflush(_file);
}

std::string CRunLog::path() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _path;
}

std::string runLogDirectory() {
  const char* state = _Util::getEnvVar("XDG_STATE_HOME");
  // A relative XDG_STATE_HOME is ignored and the home folder is used.
  if (state != nullptr && state[0] == '/') return PathResolver::concatPath(state, "zib-launcher/");
  const std::string home = PathResolver::_platformHomePath();
  if (home.empty()) return "";
  return home + ".local/state/zib-launcher/";
}

std::string withoutSecrets(const std::string& line) {
  std::string out;
  out.reserve(line.size());
  size_t pos = 0;
  for (;;) {
    const size_t scheme = line.find("://", pos);
    if (scheme == std::string::npos) break;
    size_t start = scheme + 3;
    out.append(line, pos, start - pos);
    size_t end = start;
    while (end < line.size() && !_endsUrl(line[end])) ++end;
    // user name and password stand before the last '@' of the authority
    const size_t authorityEnd = line.find_first_of("/?#", start);
    const size_t at = line.rfind('@', std::min(authorityEnd, end) - 1);
    if (at != std::string::npos && at >= start && at < std::min(authorityEnd, end)) start = at + 1;
    const size_t query = line.find_first_of("?#", start);
    // A '?' or '#' found beyond the URL's end belongs to the following text and is not cut.
    if (query != std::string::npos && query < end) {
      out.append(line, start, query - start);
      out += "?...";
    } else {
      out.append(line, start, end - start);
    }
    pos = end;
  }
  // The text after the last URL is copied unchanged.
  out.append(line, pos, std::string::npos);
  return out;
}

void writeLog(_Util::LogLevel level, const char* message) {
  if (message == nullptr || *message == '\0') return;
  const std::string& directory = _logDirectory();
  if (directory.empty()) return;
  (void)_Util::forceDirectory(directory);  // the first write reports
  _Util::FilePtr file(_Util::fopen(_debugLogPath().c_str(), _Util::FMODE::APPEND), true);
  if (!file.get()) return;
  std::fputs(_line(level, message).c_str(), file.get());
}

std::string logFilePath() {
  const CRunLog* runLog = g_runLog.load();
  if (runLog != nullptr) {
    std::string path = runLog->path();
    if (!path.empty()) return path;
  }
  if (!_isLogEnabled()) return "";
  return _debugLogPath();
}

void installFileLogListener(bool launcherNeedsPrivilege) {
  static std::once_flag installed;
  // Only the first call runs, so the privilege answer of any later call is dropped.
  std::call_once(installed, [launcherNeedsPrivilege] {
    g_launcherNeedsPrivilege.store(launcherNeedsPrivilege);
    // Kept even when open() fails: the listener holds it, and its writes then return at once
    // because no file is open.
    auto* runLog = new CRunLog(runLogDirectory());
    if (runLog->open()) g_runLog.store(runLog);
    _Util::Logger::getInstance().on([runLog](_Util::LogLevel level, const std::string& message) {
      if (_isLogEnabled()) writeLog(level, message.c_str());
      // The run log takes INFO and above only, while the debug log, when enabled, takes every
      // level.
      if (level >= _Util::LogLevel::INFO) runLog->write(level, message);
    });
    _Util::Logger::info("ZIB.launcher %s started", _Const::CIBuildVersion);
  });
}

}  // namespace Launcher
