#pragma once
// The last stop of an exception: where a thread's body, a host callback or a
// program's main would otherwise let one reach std::terminate. Nothing below
// these places throws on purpose; what still does (a failed allocation, a
// library's throw) ends the work it interrupted as a failure. Used only at
// thread and unit boundaries, never around ordinary calls.

#include <functional>

#include "_base.h"

namespace _Util {

// Runs `body` on the calling thread; true when it returned normally. An
// exception that escapes `body` ends it there and is logged as
// "<where>: exception <what>"; what `body` had done so far stays done.
[[nodiscard]] bool runCatching(const char* where, const std::function<void()>& body);

// `body`'s result, or BLACKSWAN when an exception escapes it (logged as
// runCatching does).
Launcher::RESULT_CODE resultCatching(const char* where,
                                     const std::function<Launcher::RESULT_CODE()>& body);

}  // namespace _Util
