/*
 * These helpers are shared by the process-runner tests. They start children with posix_spawn and
 * reap them, time things with the monotonic clock and build fake bundles around the probe program.
 * They also parse the key=value record the probe writes and read a process's state and parent from
 * /proc/<pid>/stat. Polling helpers sleep in short steps until a deadline taken from monotonicMs.
 * ChildProcess ties one spawned pid to its owner and remembers whether it was reaped, so each pid
 * is waited for at most once.
 */
#include "ProcessTestSupport.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "TestDirs.h"

// The children get this process's environment, so variables the tests set reach the tool and the
// probe.
extern char** environ;

namespace RespawnerTest {

namespace fs = std::filesystem;

// Both paths are macros supplied at build time.
const char* probePath() { return ZIB_RESPAWNER_PROBE; }
const char* toolPath() { return ZIB_RESPAWNER_TOOL; }

namespace {

// Reverses the probe's escaping: backslash n becomes a line break, any other backslash pair yields
// its second character, and a lone trailing backslash is kept. For example, a followed by two
// backslashes and b gives a, one backslash, b.
std::string _unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
      out += text[i] == 'n' ? '\n' : text[i];
    } else {
      out += text[i];
    }
  }
  return out;
}

// Resets record first, then reads one key=value per line. A line without = gets an empty value,
// unknown keys are ignored, and each arg line appends in order. Without a positive pid the result
// is false, so waitForRecord keeps polling.
bool _parseRecord(const std::string& text, ProbeRecord& record) {
  std::istringstream in(text);
  std::string line;
  record = ProbeRecord();
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    const std::string key = line.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
    if (key == "pid") record.pid = std::atoi(value.c_str());
    if (key == "ppid") record.ppid = std::atoi(value.c_str());
    if (key == "mono_ms") record.monoMs = std::atoll(value.c_str());
    if (key == "mark") record.markSet = true, record.mark = _unescape(value);
    if (key == "sigblk") record.sigBlk = value;
    if (key == "sigign") record.sigIgn = value;
    if (key == "argv0") record.argv0 = _unescape(value);
    if (key == "arg") record.args.push_back(_unescape(value));
  }
  return record.pid > 0;
}

// Splits ms into seconds and nanoseconds; for example, 1250 gives 1 s and 250000000 ns.
void _pause(int64_t ms) {
  timespec pause = {static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  nanosleep(&pause, nullptr);
}

// Fields after "pid (comm)" in /proc/<pid>/stat.
bool _statFields(pid_t pid, char& state, pid_t& parent) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  // The command name in parentheses may itself contain spaces or ')', so the last ')' marks its
  // end. The state letter and then the parent pid follow. The result is false when the file is
  // gone or cannot be read.
  const size_t nameEnd = line.rfind(')');
  if (nameEnd == std::string::npos) return false;
  std::istringstream rest(line.substr(nameEnd + 1));
  return static_cast<bool>(rest >> state >> parent);
}

// posix_spawn wants mutable char pointers, so argv is copied and pointers are taken into the copy,
// ending with nullptr. argv[0] is used as the program path with no PATH search, and -1 means the
// start failed.
pid_t _spawn(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  std::vector<std::string> copy = argv;
  for (std::string& s : copy) pointers.push_back(&s[0]);
  pointers.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0) return -1;
  return pid;
}

// Retries waitpid after signal interruptions. Returns the raw status, or -1 when the wait fails.
int _waitRaw(pid_t pid) {
  int status = 0;
  pid_t result;
  do {
    result = waitpid(pid, &status, 0);
  } while (result < 0 && errno == EINTR);
  return result == pid ? status : -1;
}

}  // namespace

// The file is checked before the deadline test, so even a zero timeout gives it one look. Between
// tries it sleeps 20 ms.
bool waitForRecord(const std::string& path, ProbeRecord& record, int64_t timeoutMs) {
  const int64_t deadline = monotonicMs() + timeoutMs;
  for (;;) {
    if (ZibTest::pathExists(path) && _parseRecord(ZibTest::readText(path), record)) return true;
    if (monotonicMs() > deadline) return false;
    _pause(20);
  }
}

int64_t monotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole milliseconds: seconds times 1000 plus nanoseconds divided down, with the remainder
  // truncated.
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// executable is inserted without escaping, so tests can put path-like text such as ../ into the
// plist.
std::string infoPlistNaming(const std::string& executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleName</key>\n\t<string>Probe</string>\n"
         "\t<key>CFBundleExecutable</key>\n\t<string>" +
         executable +
         "</string>\n"
         "</dict>\n</plist>\n";
}

std::string makeProbeBundle(const std::string& bundlePath, const std::string& executableName,
                            const std::string& plist) {
  const std::string macos = bundlePath + "/Contents/MacOS/";
  fs::create_directories(macos);
  const std::string executable = macos + executableName;
  // overwrite_existing lets the same bundle path be rebuilt, and chmod gives the copy execute
  // permission whatever mode it got.
  fs::copy_file(probePath(), executable, fs::copy_options::overwrite_existing);
  chmod(executable.c_str(), 0755);
  if (!plist.empty()) ZibTest::writeText(bundlePath + "/Contents/Info.plist", plist);
  return executable;
}

// A failed start leaves -1 in _pid, which makes both wait and the destructor skip the process.
ChildProcess::ChildProcess(const std::vector<std::string>& argv) : _pid(_spawn(argv)) {}

// A child that was never reaped is killed and reaped here, so no running or zombie process
// outlives the object.
ChildProcess::~ChildProcess() {
  if (_pid > 0 && !_reaped) {
    kill(_pid, SIGKILL);
    _waitRaw(_pid);
  }
}

// _reaped is set before waiting, so a failed wait is never retried and the destructor never
// signals that pid afterwards.
int ChildProcess::wait() {
  if (_pid <= 0 || _reaped) return -1;
  _reaped = true;
  return _waitRaw(_pid);
}

// Decodes the status as a shell does: the exit code, or 128 + signal number (SIGKILL, 9, gives
// 137). elapsedMs covers everything from spawn to reap.
int runToEnd(const std::vector<std::string>& argv, int64_t* elapsedMs, pid_t* pid) {
  const int64_t start = monotonicMs();
  const pid_t child = _spawn(argv);
  if (pid != nullptr) *pid = child;
  if (child <= 0) return -1;
  const int status = _waitRaw(child);
  if (elapsedMs != nullptr) *elapsedMs = monotonicMs() - start;
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

char processState(pid_t pid) {
  char state = 0;
  pid_t parent = -1;
  return _statFields(pid, state, parent) ? state : 0;
}

pid_t parentOf(pid_t pid) {
  char state = 0;
  pid_t parent = -1;
  return _statFields(pid, state, parent) ? parent : -1;
}

// A vanished process reads as state 0, which is not 'Z', so that case polls every 10 ms until the
// deadline and returns false.
bool waitUntilZombie(pid_t pid, int64_t timeoutMs) {
  const int64_t deadline = monotonicMs() + timeoutMs;
  while (processState(pid) != 'Z') {
    if (monotonicMs() > deadline) return false;
    _pause(10);
  }
  return true;
}

// Names in /proc that are not numbers give atoi 0 and are skipped. Only zombies whose parent is
// this process count, so a child that was reaped or reparented is absent.
std::vector<pid_t> zombieChildren() {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    char state = 0;
    pid_t parent = -1;
    if (_statFields(pid, state, parent) && parent == getpid() && state == 'Z') {
      found.push_back(pid);
    }
  }
  closedir(proc);
  return found;
}

}  // namespace RespawnerTest
