#pragma once
// Helpers for the process-runner tests: the probe program's record, fake
// application bundles, child processes of the test and what /proc says about
// processes.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace RespawnerTest {

// The probe program (tests/unit/respawner/probe) and the relaunch tool.
const char* probePath();
const char* toolPath();

// What the probe wrote about its start.
struct ProbeRecord {
  int32_t pid = 0;
  int32_t ppid = 0;
  int64_t monoMs = 0;  // CLOCK_MONOTONIC at its start
  bool markSet = false;
  std::string mark;            // ZIB_PROBE_MARK
  std::string sigBlk, sigIgn;  // hexadecimal masks from /proc/self/status
  std::string argv0;
  std::vector<std::string> args;  // argv[1..]
};

// Waits (polling, up to `timeoutMs`) for the probe's record at `path`.
bool waitForRecord(const std::string& path, ProbeRecord& record, int64_t timeoutMs = 10000);

int64_t monotonicMs();

// An Info.plist naming `executable` as CFBundleExecutable.
std::string infoPlistNaming(const std::string& executable);

// Creates the bundle folder `bundlePath` with a copy of the probe as
// Contents/MacOS/<executableName> and, when `plist` is not empty, that text as
// Contents/Info.plist. Returns the executable's path.
std::string makeProbeBundle(const std::string& bundlePath, const std::string& executableName,
                            const std::string& plist);


// A child process of the test, started without a shell. Killed (SIGKILL) and
// reaped on destruction unless already reaped.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return _pid; }
  // Waits for the end and returns the raw waitpid status (-1 when it cannot).
  int wait();

 private:
  pid_t _pid = -1;
  bool _reaped = false;
};

// Runs `argv` to its end. Returns the exit status (0..255), 128 + signal, or
// -1; `elapsedMs` gets the wall time and `pid` the child's id.
int runToEnd(const std::vector<std::string>& argv, int64_t* elapsedMs = nullptr,
             pid_t* pid = nullptr);

// The state letter from /proc/<pid>/stat, 0 when there is no such process.
char processState(pid_t pid);
// The parent pid from /proc/<pid>/stat, -1 when there is no such process.
pid_t parentOf(pid_t pid);
// Waits (polling, up to `timeoutMs`) until `pid` is a zombie.
bool waitUntilZombie(pid_t pid, int64_t timeoutMs = 10000);
// Zombie processes whose parent is this test process.
std::vector<pid_t> zombieChildren();

}  // namespace RespawnerTest
