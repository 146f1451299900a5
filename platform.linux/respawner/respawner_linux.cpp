#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "respawner.h"
#include "respawner_platform.h"

extern char** environ;

namespace RESPAWNER {

namespace {

std::string _errorText(int error) {
  char buffer[256];
  return ::strerror_r(error, buffer, sizeof(buffer));
}

// A NULL-terminated argv built from the program path and the arguments. The
// strings stay owned here, so the vector can be handed to exec after fork.
class _CArgv {
 public:
  _CArgv(const std::string& program, const ArgList& args) : _strings(1, program) {
    _strings.insert(_strings.end(), args.begin(), args.end());
    for (std::string& s : _strings) _pointers.push_back(&s[0]);
    _pointers.push_back(nullptr);
  }
  char* const* data() { return _pointers.data(); }

 private:
  std::vector<std::string> _strings;
  std::vector<char*> _pointers;
};

// A pipe whose ends close on exec and on destruction.
class _CPipe {
 public:
  _CPipe() {
    if (::pipe2(_fds, O_CLOEXEC) != 0) _fds[0] = _fds[1] = -1;
  }
  ~_CPipe() {
    closeRead();
    closeWrite();
  }
  _CPipe(const _CPipe&) = delete;
  _CPipe& operator=(const _CPipe&) = delete;

  bool ok() const { return _fds[0] >= 0; }
  int readEnd() const { return _fds[0]; }
  int writeEnd() const { return _fds[1]; }
  void closeRead() { _close(_fds[0]); }
  void closeWrite() { _close(_fds[1]); }

 private:
  static void _close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int _fds[2];
};

// Between fork and exec only async-signal-safe calls are allowed.
[[noreturn]] void _failInChild(int reportFd) {
  const int error = errno;
  ssize_t written;
  do {
    written = ::write(reportFd, &error, sizeof(error));
  } while (written < 0 && errno == EINTR);
  ::_exit(127);
}

// The started program begins with no blocked and no ignored signals, whatever
// the starting thread had.
void _resetSignalsInChild() {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaults;
  std::memset(&defaults, 0, sizeof(defaults));
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &defaults, nullptr);
}

pid_t _waitForChild(pid_t pid, int* status, int options) {
  pid_t result;
  do {
    result = ::waitpid(pid, status, options);
  } while (result < 0 && errno == EINTR);
  return result;
}

}  // namespace

bool _isProcessRunning(int32_t pid) {
  if (pid <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return false;
  // "pid (comm) S ...": the name may hold spaces and parentheses itself
  const size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos || nameEnd + 2 >= stat.size()) return false;
  const char state = stat[nameEnd + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

void _forceTerminate(int32_t pid) {
  if (pid > 0) ::kill(pid, SIGKILL);
}

bool _startDetached(const std::string& executable, const ArgList& args, int& error,
                    std::string& errorDesc) {
  _CArgv argv(executable, args);
  _CPipe report;
  if (!report.ok()) {
    error = errno;
    errorDesc = "cannot start " + executable + ": " + _errorText(error);
    return false;
  }
  const pid_t first = ::fork();
  if (first < 0) {
    error = errno;
    errorDesc = "cannot start " + executable + ": " + _errorText(error);
    return false;
  }
  if (first == 0) {
    // The intermediate child: leaves our session and hands the program to
    // init (or the nearest subreaper) by exiting right after the second fork.
    ::close(report.readEnd());
    ::setsid();
    const pid_t second = ::_Fork();
    if (second < 0) _failInChild(report.writeEnd());
    if (second > 0) ::_exit(0);
    _resetSignalsInChild();
    ::execve(executable.c_str(), argv.data(), environ);
    _failInChild(report.writeEnd());
  }

  report.closeWrite();
  int status = 0;
  _waitForChild(first, &status, 0);
  // EOF: exec closed the pipe, the program runs. Four bytes: the errno of the
  // failed fork or exec.
  int childError = 0;
  ssize_t got;
  do {
    got = ::read(report.readEnd(), &childError, sizeof(childError));
  } while (got < 0 && errno == EINTR);
  if (got == 0) return true;
  error = got == static_cast<ssize_t>(sizeof(childError)) ? childError : EIO;
  errorDesc = "cannot start " + executable + ": " + _errorText(error);
  return false;
}

CTask::~CTask() {
  if (_pid > 0 && !_reaped) {
    int status = 0;
    if (_waitForChild(_pid, &status, WNOHANG) == _pid) _reaped = true;
  }
}

bool CTask::launch(int* error) {
  int failure = 0;
  if (_path.empty()) {
    failure = ENOENT;
  } else if (_pid > 0) {
    failure = EALREADY;
  } else {
    _CArgv argv(_path, _args);
    posix_spawnattr_t attributes;
    failure = ::posix_spawnattr_init(&attributes);
    if (failure == 0) {
      sigset_t none;
      sigset_t all;
      ::sigemptyset(&none);
      ::sigfillset(&all);
      ::posix_spawnattr_setsigmask(&attributes, &none);
      ::posix_spawnattr_setsigdefault(&attributes, &all);
      ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
      pid_t pid = -1;
      failure = ::posix_spawn(&pid, _path.c_str(), nullptr, &attributes, argv.data(), environ);
      ::posix_spawnattr_destroy(&attributes);
      if (failure == 0) {
        _pid = pid;
        _reaped = false;
      }
    }
  }
  if (failure != 0 && error != nullptr) *error = failure;
  return failure == 0;
}

int CTask::waitUntilExit() {
  if (_pid <= 0 || _reaped) return -1;
  int status = 0;
  const pid_t result = _waitForChild(_pid, &status, 0);
  _reaped = true;
  if (result != _pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace RESPAWNER
