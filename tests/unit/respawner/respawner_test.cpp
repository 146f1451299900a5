/*
 * Tests the process runner in RESPAWNER: the mode word, waiting for a process to end (and killing
 * one that outlives the timeout), starting a program through RunCommand with or without a
 * callback, and starting an app bundle's executable detached through runProcess. Each fixture test
 * starts with empty log and telemetry captures, and TearDown fails it if a child is left unreaped,
 * so every test must wait() for what it starts. Most started programs are the probe: ScopedEnv
 * sets its variables, and waitForRecord reads back its record to compare argv, the inherited
 * environment and the starting signal masks. A failed start is checked both through the
 * process-wide reporter's listener and through a report the caller passes.
 */
#include "respawner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "ProcessTestSupport.h"
#include "RunProcessReport.h"
#include "TestDirs.h"
#include "rum/LogBuilder.h"
#include "rum/LogReporter.h"

namespace {

using RespawnerTest::ChildProcess;
using RespawnerTest::monotonicMs;
using RespawnerTest::ProbeRecord;
using ZibTest::ScopedEnv;

// A pid no process can have (above the kernel's largest pid_max).
constexpr int32_t kNoSuchPid = 2000000000;
// The exact line waitForAppTerminated logs when it had to end the process by force; its presence
// tells a timeout kill apart from a process that ended by itself.
constexpr const char* kForcedLine = "RESPAWNER::waitForAppTerminated forceTerminated!!";

// The bit of `sig` in a /proc/<pid>/status signal mask.
uint64_t _bit(int sig) { return uint64_t{1} << (sig - 1); }

// Compares whole lines, so callers must pass the full message; a line that merely contains `line`
// does not count.
bool _logged(const std::string& line) {
  const auto lines = ZibTest::LogCapture::instance().lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Every telemetry record handed to the process-wide reporter, as JSON text
// of the fields the process runner fills.
class RecordCapture {
 public:
  // Empty strings and an error code of 0 stand for members that were missing or of another type,
  // because _text and the IsInt64 check fall back to them.
  struct Record {
    std::string logClass, logName, target, args, errorDesc;
    int64_t errorCode = 0;
  };
  // Created on first use and never deleted, so the listener registered with the process-wide
  // reporter, which holds `this`, always points at a live object.
  static RecordCapture& instance() {
    static RecordCapture* capture = new RecordCapture();
    return *capture;
  }
  // Called from each fixture's SetUp so that records sent by earlier tests are not counted.
  void clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _records.clear();
  }
  // Returns a copy taken under the lock, since the listener may append from the reporter's thread
  // while a test reads.
  std::vector<Record> records() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _records;
  }

 private:
  RecordCapture() {
    // LogClass and LogName are read at the top level; the runner's fields sit in the "~" payload,
    // whose member names carry a type tag, "s@" for strings and "l@" for the error code.
    RUM::LogReporter::getInstance().addListener([this](const rapidjson::Document& doc) {
      Record record;
      record.logClass = _text(doc, "LogClass");
      record.logName = _text(doc, "LogName");
      if (doc.HasMember("~")) {
        const rapidjson::Value& payload = doc["~"];
        record.target = _text(payload, "s@target");
        record.args = _text(payload, "s@args");
        record.errorDesc = _text(payload, "s@error_desc");
        if (payload.HasMember("l@error_code") && payload["l@error_code"].IsInt64()) {
          record.errorCode = payload["l@error_code"].GetInt64();
        }
      }
      // Only the append needs the lock; reading the document happens before it, on the caller's
      // thread.
      std::lock_guard<std::mutex> lock(_mutex);
      _records.push_back(record);
    });
  }
  // Gives "" for a missing or non-string member, so a wrong record makes an expectation fail
  // rather than crash the test.
  static std::string _text(const rapidjson::Value& object, const char* name) {
    if (!object.HasMember(name) || !object[name].IsString()) return "";
    return object[name].GetString();
  }
  std::mutex _mutex;
  std::vector<Record> _records;
};

class ProcessRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZibTest::LogCapture::instance().clear();
    RecordCapture::instance().clear();
  }
  void TearDown() override {
    // A zombie here means a test started a child and never waited for it; the check runs after
    // every fixture test.
    EXPECT_TRUE(RespawnerTest::zombieChildren().empty()) << "a child was left unreaped";
  }

  // A fresh temporary directory for each test, holding probe records and fake bundles.
  ZibTest::ScopedTempDir _dir;
};

// ---- mode word --------------------------------------------------------------

TEST(RespawnerModeTest, OnlyTheExactWordSelectsRelaunch) {
  // Only the exact lowercase word maps to RELAUNCH; null, empty, other case, surrounding spaces, a
  // prefix and other words all map to UNKNOWN.
  EXPECT_EQ(RESPAWNER::from("relaunch"), RESPAWNER::RELAUNCH);
  const char* others[] = {nullptr,     "",        "Relaunch", "RELAUNCH", "relaunch ",
                          " relaunch", "relaunc", "unknown",  "rerun"};
  for (const char* word : others) {
    EXPECT_EQ(RESPAWNER::from(word), RESPAWNER::UNKNOWN) << (word ? word : "(null)");
  }
  EXPECT_STREQ(RESPAWNER::toString(RESPAWNER::RELAUNCH), "relaunch");
  EXPECT_STREQ(RESPAWNER::toString(RESPAWNER::UNKNOWN), "unknown");
  // A value outside the enum, 7 here, has no name, and toString gives null for it.
  EXPECT_EQ(RESPAWNER::toString(static_cast<RESPAWNER::MODE>(7)), nullptr);
}

// ---- waitForAppTerminated ---------------------------------------------------

TEST_F(ProcessRunnerTest, WaitReturnsAtOnceWhenThereIsNoSuchProcess) {
  // 0 and negative ids must never reach kill(): they name process groups.
  const int32_t pids[] = {kNoSuchPid, 0, -1, INT_MIN};
  // Each id must be reported as not running at once, well inside the 3000 ms timeout, and none may
  // be forced.
  for (int32_t pid : pids) {
    // Cleared for each id so that the "Not found" line checked below belongs to this id alone.
    ZibTest::LogCapture::instance().clear();
    const int64_t start = monotonicMs();
    EXPECT_TRUE(RESPAWNER::waitForAppTerminated(pid, 3000));
    EXPECT_LT(monotonicMs() - start, 1000) << pid;
    EXPECT_TRUE(_logged("Not found running Application pid " + std::to_string(pid))) << pid;
    EXPECT_FALSE(_logged(kForcedLine));
  }
}

// A child that has exited but is not yet reaped still has a process-table entry; it must count as
// ended instead of keeping the wait going until the timeout.
TEST_F(ProcessRunnerTest, ZombieCountsAsEnded) {
  ChildProcess child({"/bin/true"});
  ASSERT_GT(child.pid(), 0);
  // Makes sure the child has already exited before the call, so the test covers the zombie case
  // rather than racing a live process.
  ASSERT_TRUE(RespawnerTest::waitUntilZombie(child.pid()));
  const int64_t start = monotonicMs();
  EXPECT_TRUE(RESPAWNER::waitForAppTerminated(child.pid(), 3000));
  EXPECT_LT(monotonicMs() - start, 1000);
  EXPECT_FALSE(_logged(kForcedLine));
  // The exit status is still there for the test to collect, so waitForAppTerminated left the child
  // unreaped.
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The process ends by itself after about a second, so the elapsed time must fall between 800 and
// 2900 ms: long enough to show a real wait, short of the 3000 ms timeout, and nothing forced.
TEST_F(ProcessRunnerTest, ProcessEndingAfterOneSecondIsWaitedForAndNotForced) {
  ChildProcess child({"/bin/sleep", "1"});
  ASSERT_GT(child.pid(), 0);
  const int64_t start = monotonicMs();
  EXPECT_TRUE(RESPAWNER::waitForAppTerminated(child.pid(), 3000));
  const int64_t elapsed = monotonicMs() - start;
  EXPECT_GE(elapsed, 800);
  EXPECT_LT(elapsed, 2900);
  EXPECT_FALSE(_logged(kForcedLine));
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The shell ignores SIGTERM and exec keeps that setting for sleep, so only SIGKILL can end this
// child before its minute is up.
TEST_F(ProcessRunnerTest, ProcessOutlivingTheTimeOutIsKilled) {
  // ignores SIGTERM and would run for a minute
  ChildProcess child({"/bin/sh", "-c", "trap '' TERM; exec /bin/sleep 60"});
  ASSERT_GT(child.pid(), 0);
  const int64_t start = monotonicMs();
  // With a 500 ms timeout the call must take at least 450 ms, log the forced line and still report
  // the process as ended.
  EXPECT_TRUE(RESPAWNER::waitForAppTerminated(child.pid(), 500));
  const int64_t elapsed = monotonicMs() - start;
  EXPECT_GE(elapsed, 450);
  EXPECT_LT(elapsed, 5000);
  EXPECT_TRUE(_logged(kForcedLine));
  const int status = child.wait();
  // Killed by SIGKILL, which shows the forced path and not the child's own exit.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// ---- RunCommand -------------------------------------------------------------

TEST_F(ProcessRunnerTest, LaunchWithNothingSetFailsQuietly) {
  // A command with no program, or one set to "" and then null, has nothing to start; launch fails
  // without the exception line that the unstartable programs below produce.
  RESPAWNER::RunCommand never;
  EXPECT_FALSE(never.launch());
  RESPAWNER::RunCommand emptyPaths(nullptr);
  emptyPaths.setRun("").setRun(nullptr);
  EXPECT_FALSE(emptyPaths.launch());
  EXPECT_FALSE(_logged("launchAsync exception"));
}

TEST_F(ProcessRunnerTest, LaunchOfAnUnstartableProgramFails) {
  // A script with a valid first line but mode 0644, so starting it fails for lack of execute
  // permission.
  ZibTest::writeText(_dir.sub("not-executable"), "#!/bin/sh\nexit 0\n");
  chmod(_dir.sub("not-executable").c_str(), 0644);
  // An empty path, a missing file, a directory and a non-executable file must each fail launch,
  // never call the callback and log the exception line.
  const std::string programs[] = {"", _dir.sub("missing"), _dir.path(), _dir.sub("not-executable")};
  for (const std::string& program : programs) {
    ZibTest::LogCapture::instance().clear();
    RESPAWNER::RunCommand command(program.c_str());
    command.setArgs({"x"});  // creates the task even for the empty path
    bool called = false;
    // The callback would set `called`, so `called` staying false shows it never ran for a program
    // that could not start.
    EXPECT_FALSE(command.launch([&](RESPAWNER::CTask&) { return called = true; })) << program;
    EXPECT_FALSE(called) << program;
    EXPECT_TRUE(_logged("launchAsync exception")) << program;
  }
}

// Without a callback, launch returns as soon as the child is started; the 30 s sleep must still be
// running and be a direct child of this test process.
TEST_F(ProcessRunnerTest, LaunchWithoutCallbackReturnsWhileTheChildRuns) {
  RESPAWNER::RunCommand command("/bin/sleep");
  command.setArgs({"30"});
  const int64_t start = monotonicMs();
  ASSERT_TRUE(command.launch());
  EXPECT_LT(monotonicMs() - start, 2000);
  // _getTask gives the test the task itself, so the test can kill and reap the child.
  RESPAWNER::CTask& task = command._getTask();
  ASSERT_GT(task.processIdentifier(), 0);
  EXPECT_NE(RespawnerTest::processState(task.processIdentifier()), 0);
  EXPECT_EQ(RespawnerTest::parentOf(task.processIdentifier()), getpid());

  // a task starts once
  ZibTest::LogCapture::instance().clear();
  // A second launch of the same command fails and logs the exception, because its task has already
  // started once.
  EXPECT_FALSE(command.launch());
  EXPECT_TRUE(_logged("launchAsync exception"));

  // After SIGKILL, waitUntilExit reports 128 + 9 = 137, the shell's way of encoding a signal
  // death.
  kill(task.processIdentifier(), SIGKILL);
  EXPECT_EQ(task.waitUntilExit(), 128 + SIGKILL);
  // The child is already reaped by the first call, so a second call has nothing to wait for and
  // gives -1.
  EXPECT_EQ(task.waitUntilExit(), -1);
}

// launch returns whatever the callback returns, whatever the child's exit code; the code 3 comes
// back from waitUntilExit unchanged.
TEST_F(ProcessRunnerTest, LaunchReturnsTheCallbacksResult) {
  for (bool answer : {true, false}) {
    RESPAWNER::RunCommand command("/bin/sh");
    command.setArgs({"-c", "exit 3"});
    // Starts at -2 so that the check for 3 also shows the callback ran.
    int status = -2;
    EXPECT_EQ(command.launch([&](RESPAWNER::CTask& task) {
      status = task.waitUntilExit();
      return answer;
    }),
              answer);
    EXPECT_EQ(status, 3);
  }
}

// Spaces, an empty string, quotes, a dollar sign, a glob and a backslash must reach the probe byte
// for byte, which only holds if no shell parses the list.
TEST_F(ProcessRunnerTest, ProgramGetsExactArgumentsAndTheEnvironment) {
  const std::string out = _dir.sub("record");
  ScopedEnv outVar("ZIB_PROBE_OUT", out.c_str());
  ScopedEnv mark("ZIB_PROBE_MARK", "set before start");
  const RESPAWNER::ArgList args = {"a b", "", "\"q\"", "it's", "$HOME", "*", "x\\y", "--k=v w"};
  RESPAWNER::RunCommand command(RespawnerTest::probePath());
  // The second setArgs replaces the first list instead of adding to it, so "replaced" must not
  // reach the probe.
  command.setArgs({"replaced"}).setArgs(args);
  // Waiting inside the callback makes sure the probe has finished its record; the callback returns
  // true only on exit code 0.
  ASSERT_TRUE(command.launch([](RESPAWNER::CTask& task) { return task.waitUntilExit() == 0; }));
  ProbeRecord record;
  ASSERT_TRUE(RespawnerTest::waitForRecord(out, record));
  // argv[0] is the program path exactly as given to RunCommand.
  EXPECT_EQ(record.argv0, RespawnerTest::probePath());
  EXPECT_EQ(record.args, args);
  EXPECT_TRUE(record.markSet);
  EXPECT_EQ(record.mark, "set before start");
}

// The launcher may block or ignore signals in the starting thread (a headless
// host waits for SIGTERM); the programs it starts must not inherit that.
TEST_F(ProcessRunnerTest, StartedProgramsBeginWithDefaultSignals) {
  // Blocks SIGTERM and SIGINT in this thread and ignores SIGHUP before either start path runs;
  // both children must begin with those bits clear in their masks.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  struct sigaction ignore = {}, previousAction = {};
  ignore.sa_handler = SIG_IGN;
  // The previous action is kept so it can be restored together with the mask below.
  sigaction(SIGHUP, &ignore, &previousAction);

  const std::string viaCommand = _dir.sub("command-record");
  const std::string viaBundle = _dir.sub("bundle-record");
  bool commandStarted = false;
  bool bundleStarted = false;
  {
    ScopedEnv outVar("ZIB_PROBE_OUT", viaCommand.c_str());
    RESPAWNER::RunCommand command(RespawnerTest::probePath());
    commandStarted =
        command.launch([](RESPAWNER::CTask& task) { return task.waitUntilExit() == 0; });
  }
  {
    // Builds a probe bundle so that the runProcess path is checked under the same blocked and
    // ignored signals as RunCommand.
    RespawnerTest::makeProbeBundle(_dir.sub("Probe.app"), "Probe", "");
    ScopedEnv outVar("ZIB_PROBE_OUT", viaBundle.c_str());
    bundleStarted = RESPAWNER::runProcess(_dir.sub("Probe.app"), {});
  }
  // Restored before the ASSERTs, so a failing check cannot return early and leave these signals
  // blocked or ignored for later tests.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  sigaction(SIGHUP, &previousAction, nullptr);

  ASSERT_TRUE(commandStarted);
  ASSERT_TRUE(bundleStarted);
  for (const std::string& out : {viaCommand, viaBundle}) {
    ProbeRecord record;
    ASSERT_TRUE(RespawnerTest::waitForRecord(out, record)) << out;
    // The probe copied the hex masks from /proc/self/status; _bit(SIGTERM) is 1 << 14 = 0x4000,
    // since signal 15 takes bit 14.
    const uint64_t blockedMask = std::stoull(record.sigBlk, nullptr, 16);
    const uint64_t ignoredMask = std::stoull(record.sigIgn, nullptr, 16);
    EXPECT_EQ(blockedMask & (_bit(SIGTERM) | _bit(SIGINT)), 0u) << out << " " << record.sigBlk;
    EXPECT_EQ(ignoredMask & _bit(SIGHUP), 0u) << out << " " << record.sigIgn;
  }
}

// ---- runProcess -------------------------------------------------------------

class RunProcessTest : public ProcessRunnerTest {
 protected:
  std::string _out() const { return _dir.sub("record"); }
  // The probe's pid stays recorded so that a held probe can be ended.
  void _endProbe(int32_t pid) {
    // Only a positive pid that still exists is killed; 0 or a negative pid would name a process
    // group in kill().
    if (pid > 0 && RespawnerTest::processState(pid) != 0) kill(pid, SIGKILL);
  }
};

// An empty target, a missing bundle, a bundle without Contents/MacOS and an unknown bare name are
// each refused before any start is tried, so even with reportRunProcessFail no record is sent.
TEST_F(RunProcessTest, UnresolvableTargetFailsWithoutRecord) {
  std::filesystem::create_directories(_dir.sub("Half.app/Contents"));
  const std::string targets[] = {"", _dir.sub("Missing.app"), _dir.sub("Half.app"),
                                 "NoSuchApplication-ZIB-test"};
  for (const std::string& target : targets) {
    EXPECT_FALSE(RESPAWNER::runProcess(target, {"a"}, RESPAWNER::reportRunProcessFail)) << target;
  }
  EXPECT_TRUE(RecordCapture::instance().records().empty());
}

// Three bundles that resolve but cannot start: an executable without execute permission (EACCES),
// an empty MacOS directory (ENOENT) and an Info.plist whose name climbs out of the bundle
// (EINVAL).
TEST_F(RunProcessTest, FailedStartIsReportedOnlyWhenAsked) {
  RespawnerTest::makeProbeBundle(_dir.sub("Locked.app"), "Locked", "");
  chmod(_dir.sub("Locked.app/Contents/MacOS/Locked").c_str(), 0644);
  std::filesystem::create_directories(_dir.sub("Empty.app/Contents/MacOS"));
  std::filesystem::create_directories(_dir.sub("Escape.app/Contents/MacOS"));
  ZibTest::writeText(_dir.sub("Escape.app/Contents/Info.plist"),
                     RespawnerTest::infoPlistNaming("../../../../bin/true"));
  const struct {
    std::string target;
    int error;
  } cases[] = {
      {_dir.sub("Locked.app"), EACCES},
      {_dir.sub("Empty.app"), ENOENT},
      {_dir.sub("Escape.app"), EINVAL},
  };
  for (const auto& c : cases) {
    RecordCapture::instance().clear();
    // Without a report argument a failed start sends nothing; with reportRunProcessFail it sends
    // exactly one "runProcess.fail" error record.
    EXPECT_FALSE(RESPAWNER::runProcess(c.target, {"one", "two words"})) << c.target;
    EXPECT_TRUE(RecordCapture::instance().records().empty()) << c.target;

    EXPECT_FALSE(
        RESPAWNER::runProcess(c.target, {"one", "two words"}, RESPAWNER::reportRunProcessFail))
        << c.target;
    const auto records = RecordCapture::instance().records();
    ASSERT_EQ(records.size(), 1u) << c.target;
    EXPECT_EQ(records[0].logClass, "error");
    EXPECT_EQ(records[0].logName, "runProcess.fail");
    EXPECT_EQ(records[0].target, c.target);
    // The arguments are joined with single spaces, so "one" and "two words" become "one two words"
    // and the boundaries inside an argument are lost.
    EXPECT_EQ(records[0].args, "one two words");
    EXPECT_FALSE(records[0].errorDesc.empty());
    EXPECT_EQ(records[0].errorCode, c.error) << records[0].errorDesc;
  }
  // No case ran the probe, so no record file may exist.
  EXPECT_FALSE(ZibTest::pathExists(_out()));
}

// The runner knows no telemetry: a failed start goes to the report its caller
// passes, once, with what the launcher's report records.
TEST_F(RunProcessTest, FailedStartGoesToThePassedReportOnly) {
  RespawnerTest::makeProbeBundle(_dir.sub("Locked.app"), "Locked", "");
  chmod(_dir.sub("Locked.app/Contents/MacOS/Locked").c_str(), 0644);
  struct Told {
    std::string target;
    RESPAWNER::ArgList args;
    std::string errorDesc;
    int32_t errorCode;
  };
  std::vector<Told> told;
  // Collects every call so the test can check that the report is called once, with the target, the
  // arguments as a list and the errno.
  const RESPAWNER::RunFailureReport report =
      [&told](const std::string& target, const RESPAWNER::ArgList& args,
              const std::string& errorDesc, int32_t errorCode) {
        told.push_back({target, args, errorDesc, errorCode});
      };

  // A missing bundle is refused before any start is tried, so the report is not called.
  EXPECT_FALSE(RESPAWNER::runProcess(_dir.sub("Missing.app"), {"a"}, report));
  EXPECT_TRUE(told.empty());  // nothing to start is no failed start

  EXPECT_FALSE(RESPAWNER::runProcess(_dir.sub("Locked.app"), {"a", "b c"}, report));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].target, _dir.sub("Locked.app"));
  EXPECT_EQ(told[0].args, (RESPAWNER::ArgList{"a", "b c"}));
  EXPECT_FALSE(told[0].errorDesc.empty());
  EXPECT_EQ(told[0].errorCode, EACCES) << told[0].errorDesc;
  // The passed report takes the place of reportRunProcessFail, so the process-wide reporter sees
  // no record.
  EXPECT_TRUE(RecordCapture::instance().records().empty());
}

TEST_F(RunProcessTest, StartsTheBundleExecutableDetachedWithArguments) {
  const std::string executable = RespawnerTest::makeProbeBundle(
      _dir.sub("My Game.app"), "Game Runner", RespawnerTest::infoPlistNaming("Game Runner"));
  ScopedEnv outVar("ZIB_PROBE_OUT", _out().c_str());
  ScopedEnv mark("ZIB_PROBE_MARK", "inherited");
  ScopedEnv hold("ZIB_PROBE_HOLD_MS", "5000");
  const RESPAWNER::ArgList args = {"rerun", "with space", "\"double\"", "'single'", ""};

  const int64_t start = monotonicMs();
  ASSERT_TRUE(
      RESPAWNER::runProcess(_dir.sub("My Game.app/"), args, RESPAWNER::reportRunProcessFail));
  EXPECT_LT(monotonicMs() - start, 2000);  // does not wait for the program
  ProbeRecord record;
  ASSERT_TRUE(RespawnerTest::waitForRecord(_out(), record));
  EXPECT_EQ(record.argv0, executable);
  EXPECT_EQ(record.args, args);
  EXPECT_EQ(record.mark, "inherited");
  // not our child: waitpid cannot see it, and its parent is someone else
  int status = 0;
  // waitpid fails with ECHILD for a process that is not our child, which shows the probe was
  // started detached.
  EXPECT_EQ(waitpid(record.pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_NE(RespawnerTest::parentOf(record.pid), getpid());
  EXPECT_NE(RespawnerTest::processState(record.pid), 0);  // still holding
  EXPECT_TRUE(RecordCapture::instance().records().empty());
  // Ends the held probe so that it does not outlive the test.
  _endProbe(record.pid);
}

// With no Info.plist the executable is Contents/MacOS/<bundle name>; an empty list gives the probe
// no arguments.
TEST_F(RunProcessTest, BundleWithoutInfoPlistStartsContentsMacOSName) {
  const std::string executable =
      RespawnerTest::makeProbeBundle(_dir.sub("Korrin.app"), "Korrin", "");
  ScopedEnv outVar("ZIB_PROBE_OUT", _out().c_str());
  ASSERT_TRUE(RESPAWNER::runProcess(_dir.sub("Korrin.app"), {}));
  ProbeRecord record;
  ASSERT_TRUE(RespawnerTest::waitForRecord(_out(), record));
  EXPECT_EQ(record.argv0, executable);
  EXPECT_TRUE(record.args.empty());
}

}  // namespace
