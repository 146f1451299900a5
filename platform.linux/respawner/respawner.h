#pragma once
// Process control shared by the launcher and the relaunch tool: the tool's mode
// word, starting an application bundle detached, waiting for a process to end,
// and starting a program as a child process.
//
// One build for both programs: where a failed application start is reported
// is the caller's choice (runProcess takes the report), so the runner needs
// nothing above the utility layer and the bundle rule.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace RESPAWNER {

// The relaunch tool's mode, given as its first command-line word.
enum MODE : int { UNKNOWN = 0, RELAUNCH = 1 };

// "unknown" or "relaunch"; null for any other number.
const char* toString(MODE mode);
// The mode whose word equals `word` exactly (case-sensitive); UNKNOWN for any
// other text and for null.
MODE from(const char* word);

// Arguments in order, one string per argv element (never joined or quoted).
using ArgList = std::vector<std::string>;

// Told about an application start that failed: the target as given, its
// arguments, the failure's full description and its errno value. Called on
// the thread of runProcess, before it returns.
using RunFailureReport = std::function<void(const std::string& target, const ArgList& args,
                                            const std::string& errorDesc, int32_t errorCode)>;

// Starts the application bundle `target` detached: a path to a bundle folder
// (X.app with Contents/MacOS/), or a bare name looked up in the applications
// folder. Its executable is the CFBundleExecutable of Contents/Info.plist, else
// Contents/MacOS/<X>. The started process is not our child, gets `args` as
// argv[1..] and inherits our environment.
// True once the executable runs. False when `target` names no bundle (never
// reported) or when the start fails; then `report`, when set, is told (the
// launcher passes reportRunProcessFail of RunProcessReport.h, which queues the
// "runProcess.fail" error record).
bool runProcess(const std::string& target, const ArgList& args,
                const RunFailureReport& report = RunFailureReport());

// Blocks until process `pid` has ended, polling every 16 ms; a process that
// does not exist (or a pid <= 0) or a zombie counts as ended. When it still
// runs after `timeoutMs` it is killed (SIGKILL) and the wait stops at once.
// Always true.
bool waitForAppTerminated(int32_t pid, int64_t timeoutMs);

// One child process started from a program path with arguments, environment
// inherited. Started at most once. Belongs to one thread.
class CTask {
 public:
  CTask() = default;
  // Reaps the child when it has already ended; a running child is neither
  // stopped nor waited for.
  ~CTask();
  CTask(const CTask&) = delete;
  CTask& operator=(const CTask&) = delete;

  void setLaunchPath(const std::string& path) { _path = path; }
  void setArguments(const ArgList& args) { _args = args; }
  const std::string& launchPath() const { return _path; }
  const ArgList& arguments() const { return _args; }

  // Starts the program (no PATH search, no shell). False when the path is
  // empty, the task was started before, or the program cannot be executed;
  // `error` (when given) then holds the errno value.
  bool launch(int* error = nullptr);
  // The child's process id; -1 before a successful launch.
  int32_t processIdentifier() const { return _pid; }
  // Waits for the child to end and reaps it. Its exit status (0..255),
  // 128 + the signal number when a signal ended it, -1 when it was never
  // started or was already reaped.
  int waitUntilExit();

 private:
  std::string _path;
  ArgList _args;
  int32_t _pid = -1;
  bool _reaped = false;
};

// Starts a program with arguments without waiting for it (unless the callback
// does).
class RunCommand {
 public:
  // Given the task's result after a successful start; launch() returns what it
  // returns.
  using Callback = std::function<bool(CTask& task)>;

  explicit RunCommand(const char* path = nullptr);
  // Releases the task; a running child process is not stopped.
  virtual ~RunCommand();
  RunCommand(const RunCommand&) = delete;
  RunCommand& operator=(const RunCommand&) = delete;

  // The program to start; a null or empty path changes nothing.
  RunCommand& setRun(const char* path);
  // The arguments after the program path, replacing earlier ones.
  RunCommand& setArgs(const ArgList& args);

  // False when nothing was ever set. Starts the task; when that fails, writes
  // "launchAsync exception" and returns false. With an empty callback returns
  // true at once (the child runs on); otherwise the callback's result.
  bool launch(const Callback& callback = Callback());

  // The task, created on first use.
  CTask& _getTask();

 private:
  std::unique_ptr<CTask> _task;
};

}  // namespace RESPAWNER
