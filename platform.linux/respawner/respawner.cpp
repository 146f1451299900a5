/*
 * Maps the tool's mode words, resolves an application bundle and hands its executable to the
 * platform half to start detached, polls a process until it ends, and wraps a lazily created CTask
 * in RunCommand. Only a found bundle can produce a failure report.
 */
#include "respawner.h"

#include <cerrno>
#include <map>

#include "AppBundle.h"
#include "Logger.h"
#include "Util.h"
#include "respawner_platform.h"

namespace RESPAWNER {

namespace {
// The timeout counts sleeps rather than clock time: with 3000 ms the kill comes after 188 steps
// (188 × 16 = 3008 ≥ 3000).
constexpr int64_t kPollStepMs = 16;
}  // namespace

const char* toString(MODE mode) {
  switch (mode) {
    case UNKNOWN:
      return "unknown";
    case RELAUNCH:
      return "relaunch";
  }
  // Reached only for a value outside the enum's cases.
  return nullptr;
}

MODE from(const char* word) {
  // Built from toString, so both directions use the same words.
  static const std::map<std::string, MODE> kModes = {{toString(UNKNOWN), UNKNOWN},
                                                     {toString(RELAUNCH), RELAUNCH}};
  if (word == nullptr) return UNKNOWN;
  const auto found = kModes.find(word);
  return found == kModes.end() ? UNKNOWN : found->second;
}

bool runProcess(const std::string& target, const ArgList& args, const RunFailureReport& report) {
  const CAppBundle bundle = CAppBundle::resolve(target);
  // Nothing to start: the callers only look at the result.
  if (bundle.state == CAppBundle::State::NOT_FOUND) return false;

  int error = 0;
  std::string errorDesc;
  // A bundle that exists but yields no executable is reported as EINVAL without attempting a
  // start.
  if (bundle.state == CAppBundle::State::INVALID) {
    error = EINVAL;
    errorDesc = bundle.path + ": Info.plist names no executable inside Contents/MacOS";
  } else if (_startDetached(bundle.executable, args, error, errorDesc)) {
    return true;
  }
  // The report receives the target as given, not the resolved executable path.
  if (report) report(target, args, errorDesc, error);
  return false;
}

bool waitForAppTerminated(int32_t pid, int64_t timeoutMs) {
  if (!_isProcessRunning(pid)) {
    _Util::Logger::debug("Not found running Application pid %d", pid);
    return true;
  }
  for (int64_t elapsed = 0; _isProcessRunning(pid); elapsed += kPollStepMs) {
    if (elapsed >= timeoutMs) {
      _forceTerminate(pid);
      _Util::Logger::debug("RESPAWNER::waitForAppTerminated forceTerminated!!");
      break;
    }
    _Util::sleep(kPollStepMs);
  }
  return true;
}

RunCommand::RunCommand(const char* path) { setRun(path); }

RunCommand::~RunCommand() = default;

RunCommand& RunCommand::setRun(const char* path) {
  // With a null or empty path no task is created, so launch() keeps returning false until a path
  // or arguments are set.
  if (path != nullptr && *path != '\0') _getTask().setLaunchPath(path);
  return *this;
}

RunCommand& RunCommand::setArgs(const ArgList& args) {
  _getTask().setArguments(args);
  return *this;
}

CTask& RunCommand::_getTask() {
  if (!_task) _task = std::make_unique<CTask>();
  return *_task;
}

bool RunCommand::launch(const Callback& callback) {
  if (!_task) return false;
  if (!_task->launch()) {
    _Util::Logger::debug("launchAsync exception");
    return false;
  }
  if (!callback) return true;
  // The callback may block, for example through waitUntilExit.
  return callback(*_task);
}

}  // namespace RESPAWNER
