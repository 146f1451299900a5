/*
 * Checks that an application bundle can start before it is used. The executable is read from the
 * bundle's Info.plist, then started with the self-check argument. A limit in milliseconds bounds
 * how long the check may run. Any failure is logged, queued as a "launcherPackage.check" error
 * record by _refuse, and returned as a result code. A zero exit status is the only way to get
 * SUCCESS.
 */
#include "LauncherPackageCheck.h"

#include <atomic>

#include "AppBundle.h"
#include "respawner.h"
#include "rum/LogBuilder.h"
#include "util/FileName.h"
#include "util/Logger.h"
#include "util/Util_File.h"

namespace Launcher {

namespace {

// The self-check limit in milliseconds. It is atomic so _setSelfCheckTimeLimitMs may store a new
// value while a check reads it.
std::atomic<int64_t> s_timeLimitMs{20000};

// Returns `code` unchanged, so each refusal in checkLauncherPackage is a single return statement
// that also logs and queues a record.
RESULT_CODE _refuse(RESULT_CODE code, const char* reason, const std::string& path) {
  _Util::Logger::debug("launcher package refused: %s : %s", reason, path.c_str());
  RUM::LogFactory::error("launcherPackage.check")
      .putValueString("result", toString(code))
      .putValueString("reason", reason)
      .putValueString("fn", path)
      .enQueue(false);
  return code;
}

}  // namespace

void _setSelfCheckTimeLimitMs(int64_t milliseconds) { s_timeLimitMs = milliseconds; }

// `bundle` must end with a slash, since paths are joined by plain concatenation: "/x/A.app/" gives
// "/x/A.app/Contents/Info.plist".
RESULT_CODE checkLauncherPackage(const std::string& bundle) {
  const std::string plist = bundle + "Contents/Info.plist";
  std::string name;
  // A missing plist, an unparsable executable key, or a name that isPlainFileName rejects are all
  // refused as INVALID_FILE.
  if (!_Util::existsFile(plist) ||
      !RESPAWNER::parseBundleExecutable(_Util::readAllFile<std::string>(plist), name) ||
      !_Util::isPlainFileName(name))
    return _refuse(INVALID_FILE, "Info.plist", plist);

  const std::string executable = bundle + "Contents/MacOS/" + name;
  // A missing or non-executable file gets its own code, NOT_EXISTS_RUN_FILE, apart from the other
  // INVALID_FILE refusals.
  if (!_isExecutableFile(executable)) return _refuse(NOT_EXISTS_RUN_FILE, "executable", executable);

  RESPAWNER::CTask task;
  task.setLaunchPath(executable);
  task.setArguments({kSelfCheckArgument});
  int error = 0;
  if (!task.launch(&error)) return _refuse(INVALID_FILE, "start", executable);
  // kills the check when it outlives the limit; it then ends with a signal
  (void)RESPAWNER::waitForAppTerminated(task.processIdentifier(), s_timeLimitMs.load());
  // Collects the child's exit status even after the wait above has killed it. A killed or failing
  // check both give a non-zero status.
  const int status = task.waitUntilExit();
  if (status != 0) {
    _Util::Logger::debug("%s %s ended with %d", executable.c_str(), kSelfCheckArgument, status);
    return _refuse(INVALID_FILE, "self-check", executable);
  }
  return SUCCESS;
}

}  // namespace Launcher
