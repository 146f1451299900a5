#pragma once
// The process-wide logger. It formats a message once and hands it to every
// listener; it writes nothing itself. Listeners are added during start-up,
// before a second thread exists, and never removed.

#include <cstdarg>
#include <functional>
#include <string>
#include <vector>

namespace _Util {

enum class LogLevel : int { NONE = 0, DEBUG = 1, VERBOSE = 2, INFO = 3, ERROR = 4, FATAL = 5 };

// "debug", "verbose", "info", "error", "fatal"; "" for anything else.
const char* toString(LogLevel level);
// Case-insensitive lookup of the names above; NONE for null, empty or unknown.
LogLevel toLogLevel(const char* name);

class Logger {
 public:
  using Listener = std::function<void(LogLevel, const std::string&)>;

  static Logger& getInstance();

  // Appends a listener; an empty callable is ignored.
  void on(Listener listener);

  // Whether anybody listens: lets a caller skip building an expensive message.
  static bool hasListeners() { return !getInstance()._listeners.empty(); }

  // Detail for the developer's log. Costs a list check when nobody listens.
  static void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
  // What a player's support needs from every run: the start, refusals, the
  // message shown, the result. Kept in the log that is always written.
  static void info(const char* format, ...) __attribute__((format(printf, 1, 2)));

  void _log(LogLevel level, const char* format, va_list args);
  void _log(LogLevel level, const wchar_t* format, va_list args);

 private:
  std::vector<Listener> _listeners;
};

}  // namespace _Util
