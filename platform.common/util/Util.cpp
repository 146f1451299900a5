/*
 * Process services: a sleep that ignores non-positive durations, setting an environment variable,
 * and a lookup that falls back when a variable is absent.
 */
#include "Util.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "Logger.h"

namespace _Util {

void sleep(int64_t milliseconds) {
  if (milliseconds <= 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool setEnvVar(const char* name, const char* value) {
  if (name == nullptr) return false;
  // A null value is stored as empty; overwrite flag 1 replaces any existing value.
  const int result = ::setenv(name, value == nullptr ? "" : value, 1);
  Logger::debug("setEnvVar %d %s", result == 0 ? 0 : errno, name);
  return result == 0;
}

const char* getEnvVar(const char* name, const char* fallback) {
  if (name == nullptr) return fallback;
  const char* value = ::getenv(name);
  return value == nullptr ? fallback : value;
}

}  // namespace _Util
