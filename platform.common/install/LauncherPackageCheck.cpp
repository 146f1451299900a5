/*
 * Vets an unpacked launcher bundle in a fixed order: Info.plist must be a regular file naming a
 * plain executable name, every shipped file must pass the bundle file check, the executable must
 * be executable, and the bundle must keep the running launcher's trust. Only then is the program
 * started with the self-check argument. Every refusal goes through _refuse, which logs, queues an
 * error record and notes the path, so only the first failure found is reported. The time limit is
 * atomic because a test may set it while another thread reads it.
 */
#include "LauncherPackageCheck.h"

#include <atomic>

#include "AppBundle.h"
#include "FailureDetail.h"
#include "KeySuccession.h"
#include "respawner.h"
#include "rum/LogBuilder.h"
#include "util/FileName.h"
#include "util/LauncherBundleFiles.h"
#include "util/Logger.h"
#include "util/Util_File.h"

namespace Launcher {

namespace {

std::atomic<int64_t> s_timeLimitMs{20000};

RESULT_CODE _refuse(RESULT_CODE code, const char* reason, const std::string& path) {
  _Util::Logger::debug("launcher package refused: %s : %s", reason, path.c_str());
  RUM::LogFactory::error("launcherPackage.check")
      .putValueString("result", toString(code))
      .putValueString("reason", reason)
      .putValueString("fn", path)
      .enQueue(false);
  noteFileFailure(path);
  return code;
}

// Callers pass only faults other than NONE, so every remaining fault reads as "not a folder".
const char* _reasonOf(_Util::ShippedFileFault fault) {
  switch (fault) {
    case _Util::ShippedFileFault::MISSING:
      return "missing";
    case _Util::ShippedFileFault::NOT_REGULAR:
      return "not a regular file";
    default:
      return "not a folder";
  }
}

}  // namespace

void _setSelfCheckTimeLimitMs(int64_t milliseconds) { s_timeLimitMs = milliseconds; }

RESULT_CODE checkLauncherPackage(const std::string& bundle) {
  return checkLauncherPackage(bundle, CReleaseKeys::fromBundle());
}

RESULT_CODE checkLauncherPackage(const std::string& bundle, const CReleaseKeys& trusted) {
  const std::string plist = bundle + _Util::kLauncherInfoPlist;
  // read only once it is known to be a file of its own
  const char* found = "";
  // A plist that is a link or some other non-regular thing is refused before anything reads it,
  // with what was found there logged.
  const _Util::ShippedFileFault plistFault = _Util::shippedFileFault(plist, true, &found);
  if (plistFault == _Util::ShippedFileFault::NOT_REGULAR) {
    _Util::Logger::debug("%s is %s", plist.c_str(), found);
    return _refuse(INVALID_FILE, _reasonOf(plistFault), plist);
  }
  std::string name;
  // The plist is read only when its fault is NONE. A missing plist, one with no usable executable
  // name, or a name that is not a plain file name all give the reason "Info.plist".
  if (plistFault != _Util::ShippedFileFault::NONE ||
      !RESPAWNER::parseBundleExecutable(_Util::readAllFile<std::string>(plist), name) ||
      !_Util::isPlainFileName(name))
    return _refuse(INVALID_FILE, "Info.plist", plist);

  const std::string executable = bundle + _Util::kLauncherExecutableFolder + name;
  const _Util::ShippedFileProblem problem = _Util::findShippedFileProblem(bundle, name);
  if (problem.fault != _Util::ShippedFileFault::NONE) {
    const std::string path = bundle + problem.path;
    // Only a missing executable becomes NOT_EXISTS_RUN_FILE. Any other problem, the executable
    // included, is INVALID_FILE.
    if (path == executable && problem.fault == _Util::ShippedFileFault::MISSING)
      return _refuse(NOT_EXISTS_RUN_FILE, "executable", executable);
    _Util::Logger::debug("%s", _Util::describeShippedFileProblem(bundle, problem).c_str());
    return _refuse(INVALID_FILE, _reasonOf(problem.fault), path);
  }
  // By now the executable exists as a regular file; this adds the test for an execute bit.
  if (!_isExecutableFile(executable)) return _refuse(NOT_EXISTS_RUN_FILE, "executable", executable);
  // a launcher that checks signatures never hands over to one that checks fewer
  SKeySuccessionFault fault;
  if (!keepsTrust(trusted, bundle, &fault)) {
    noteLauncherKeysRefused();
    // The temporary reason string lives until _refuse returns, because it is destroyed only at the
    // end of the full expression.
    return _refuse(INVALID_FILE, ("release keys: " + fault.reason).c_str(), fault.path);
  }

  RESPAWNER::CTask task;
  task.setLaunchPath(executable);
  task.setArguments({kSelfCheckArgument});
  int error = 0;
  // A program that cannot be started at all is refused with the reason "start".
  if (!task.launch(&error)) return _refuse(INVALID_FILE, "start", executable);
  // kills the check when it outlives the limit; it then ends with a signal
  (void)RESPAWNER::waitForAppTerminated(task.processIdentifier(), s_timeLimitMs.load());
  const int status = task.waitUntilExit();
  if (status != 0) {
    _Util::Logger::debug("%s %s ended with %d", executable.c_str(), kSelfCheckArgument, status);
    return _refuse(INVALID_FILE, "self-check", executable);
  }
  return SUCCESS;
}

}  // namespace Launcher
