// respawner: waits for a process to end, then starts an application.
//
//   respawner relaunch <pid> <application> [arguments for the application...]
//
// Waits up to about 3 seconds for <pid> to end and kills it after that, then
// starts <application> (a bundle path or name) detached with the remaining
// arguments, unchanged and in order. Exit status 0 when the application was
// started, 255 otherwise. Prints nothing.

#include <climits>
#include <cstdlib>

#include "LastResort.h"
#include "respawner.h"

namespace {

constexpr int64_t kWaitForExitMs = 3000;
constexpr int kFailure = -1;  // exit status 255

// Like atoi: leading blanks and sign, then leading digits; text without
// digits gives 0. Out-of-range values saturate instead of being undefined.
int32_t _toPid(const char* text) {
  const long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int32_t>(value);
}

int _relaunch(int argc, char** argv) {
  if (argc < 2) return kFailure;
  if (RESPAWNER::from(argv[1]) != RESPAWNER::RELAUNCH || argc < 3) return kFailure;

  RESPAWNER::waitForAppTerminated(_toPid(argv[2]), kWaitForExitMs);

  if (argc < 4 || argv[3][0] == '\0') return kFailure;
  const RESPAWNER::ArgList args(argv + 4, argv + argc);
  return RESPAWNER::runProcess(argv[3], args) ? 0 : kFailure;
}

}  // namespace

int main(int argc, char** argv) {
  // an exception is a relaunch that failed, never an abort
  int status = kFailure;
  (void)_Util::runCatching("respawner", [&] { status = _relaunch(argc, argv); });
  return status;
}
