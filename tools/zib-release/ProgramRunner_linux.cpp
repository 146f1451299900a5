/*
 * Starts helper programs with posix_spawnp and waits for them. runProgram sends their standard
 * output to /dev/null, while runProgramLines joins standard output and standard error into one
 * pipe and hands each line to a callback before reaping the child. Both share _start, which
 * consumes the file actions, and _wait, which turns the exit status into an error message.
 */
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "ProgramRunner.h"

namespace ZibRelease {
namespace {

bool _start(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions, pid_t* pid,
            std::string* error) {
  std::vector<char*> args;
  // posix_spawnp takes a null-terminated array of mutable pointers; the strings stay owned by
  // argv, which outlives the call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = ::posix_spawnp(pid, args[0], actions, nullptr, args.data(), environ);
  // The actions are destroyed here on success and failure alike, so callers must not destroy them
  // again.
  posix_spawn_file_actions_destroy(actions);
  if (rc == 0) return true;
  *error = "cannot start '" + argv[0] + "': " + std::strerror(rc);
  return false;
}

bool _wait(const std::vector<std::string>& argv, pid_t pid, std::string* error) {
  int status = 0;
  // The wait is retried when a signal interrupts it, so the child's status is not lost.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      *error = "cannot wait for '" + argv[0] + "': " + std::strerror(errno);
      return false;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  *error = "'" + argv[0] + "' failed (" +
           (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                              : "signal " + std::to_string(WTERMSIG(status))) +
           ")";
  return false;
}

}  // namespace

bool runProgram(const std::vector<std::string>& argv, std::string* error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  return _start(argv, &actions, &pid, error) && _wait(argv, pid, error);
}

bool runProgramLines(const std::vector<std::string>& argv,
                     const std::function<void(const std::string&)>& onLine, std::string* error) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the dup2 copies onto its standard output and
  // error do not carry that flag, so only those two reach the program.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  pid_t pid = 0;
  const bool started = _start(argv, &actions, &pid, error);
  ::close(fds[1]);
  if (!started) {
    ::close(fds[0]);
    return false;
  }
  // read to the end (the program's exit closes the pipe), then reap it
  std::string pending;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A read error other than an interruption ends the loop just as end of file does; the exit
    // status then decides the result.
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      onLine(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  ::close(fds[0]);
  // A last line without a line end is still delivered.
  if (!pending.empty()) onLine(pending);
  return _wait(argv, pid, error);
}

}  // namespace ZibRelease
