/*
 * Maps level names both ways and hands formatted messages to every listener of the single Logger
 * instance. debug and info return early when nobody listens; otherwise they format the arguments
 * once through _log, which calls the listeners in the order they were added. The wide-character
 * overload does nothing.
 */
#include "Logger.h"

#include <map>

#include "Util.h"
#include "Util_String.h"

namespace _Util {

const char* toString(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG:
      return "debug";
    case LogLevel::VERBOSE:
      return "verbose";
    case LogLevel::INFO:
      return "info";
    case LogLevel::ERROR:
      return "error";
    case LogLevel::FATAL:
      return "fatal";
    default:
      return "";
  }
}

LogLevel toLogLevel(const char* name) {
  static const std::map<std::string, LogLevel, OrderStrCI> kLevels = {
      {"debug", LogLevel::DEBUG}, {"verbose", LogLevel::VERBOSE}, {"info", LogLevel::INFO},
      {"error", LogLevel::ERROR}, {"fatal", LogLevel::FATAL},
  };
  // Null is refused before a std::string is built from it, since building one from null is
  // undefined.
  if (name == nullptr) return LogLevel::NONE;
  const auto found = kLevels.find(name);
  return found == kLevels.end() ? LogLevel::NONE : found->second;
}

Logger& Logger::getInstance() { return TSingletone<Logger>::getInstance(); }

void Logger::on(Listener listener) {
  if (listener) _listeners.push_back(std::move(listener));
}

void Logger::debug(const char* format, ...) {
  Logger& logger = getInstance();
  // Checked before va_start, so a message nobody hears costs no formatting.
  if (logger._listeners.empty() || format == nullptr) return;
  va_list args;
  va_start(args, format);
  logger._log(LogLevel::DEBUG, format, args);
  va_end(args);
}

void Logger::info(const char* format, ...) {
  Logger& logger = getInstance();
  if (logger._listeners.empty() || format == nullptr) return;
  va_list args;
  va_start(args, format);
  logger._log(LogLevel::INFO, format, args);
  va_end(args);
}

void Logger::_log(LogLevel level, const char* format, va_list args) {
  // Repeats the checks because _log is public and may be called without going through debug or
  // info.
  if (_listeners.empty() || format == nullptr) return;
  const std::string message = formatStringV(format, args);
  for (const Listener& listener : _listeners) listener(level, message);
}

void Logger::_log(LogLevel, const wchar_t*, va_list) {}

}  // namespace _Util
