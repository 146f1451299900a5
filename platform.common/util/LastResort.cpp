/*
 * Turns an exception that escapes a unit of work into a logged failure result instead of
 * termination.
 */
#include "LastResort.h"

#include <exception>

#include "Logger.h"

namespace _Util {

namespace {

void _logException(const char* where, const char* what) {
  try {
    Logger::debug("%s: exception %s", where != nullptr ? where : "", what);
  } catch (...) {
    // a log that cannot be written either: the failure result still stands
  }
}

}  // namespace

bool runCatching(const char* where, const std::function<void()>& body) {
  try {
    // An empty function counts as a normal return.
    if (body) body();
    return true;
  } catch (const std::exception& error) {
    _logException(where, error.what());
  } catch (...) {
    _logException(where, "of unknown type");
  }
  return false;
}

Launcher::RESULT_CODE resultCatching(const char* where,
                                     const std::function<Launcher::RESULT_CODE()>& body) {
  Launcher::RESULT_CODE result = Launcher::BLACKSWAN;
  // An empty body gives BLACKSWAN, just as an exception does.
  if (!runCatching(where, [&] { result = body ? body() : Launcher::BLACKSWAN; }))
    return Launcher::BLACKSWAN;
  return result;
}

}  // namespace _Util
