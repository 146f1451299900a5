// The relaunch tool as a black box: command line in, exit status, timing and
// the started probe's record out.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ProcessTestSupport.h"
#include "TestDirs.h"

namespace {

using RespawnerTest::ChildProcess;
using RespawnerTest::monotonicMs;
using RespawnerTest::ProbeRecord;
using ZibTest::ScopedEnv;

// Passed as the pid of a process that does not exist, so the tool has nothing to wait for.
constexpr const char* kNoSuchPid = "2000000000";

class RelaunchToolTest : public ::testing::Test {
 protected:
  // Each test gets a fresh bundle whose executable, named in Info.plist, is a copy of the probe.
  void SetUp() override {
    _executable = RespawnerTest::makeProbeBundle(_dir.sub("ZIB.launcher.app"), "ZIB.launcher",
                                                 RespawnerTest::infoPlistNaming("ZIB.launcher"));
  }

  std::string _bundle() const { return _dir.sub("ZIB.launcher.app"); }
  std::string _out() const { return _dir.sub("record"); }

  // Runs the tool with `args` after its own name; the exit status.
  int _run(const std::vector<std::string>& args, int64_t* elapsedMs = nullptr,
           pid_t* toolPid = nullptr) {
    // The tool's own path goes first as argv[0], and the given args follow.
    std::vector<std::string> argv = {RespawnerTest::toolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RespawnerTest::runToEnd(argv, elapsedMs, toolPid);
  }

  // The probe writes its record to _out only while ZIB_PROBE_OUT names that path.
  bool _targetStarted(ProbeRecord& record, int64_t timeoutMs = 10000) {
    return RespawnerTest::waitForRecord(_out(), record, timeoutMs);
  }

  ZibTest::ScopedTempDir _dir;
  std::string _executable;
  // Clears ZIB_PROBE_OUT for the whole test, so a value inherited from outside cannot make a probe
  // write. Tests that expect a record set it again in their own scope.
  ScopedEnv _outVar{"ZIB_PROBE_OUT", nullptr};
};

// Only the lowercase verb relaunch is accepted. No arguments, the verb without a pid, or any other
// spelling must exit 255 within 2 s, leave the live sleep process alone and start nothing.
TEST_F(RelaunchToolTest, RejectedCommandLineExits255AtOnceWithoutWaiting) {
  ScopedEnv outVar("ZIB_PROBE_OUT", _out().c_str());
  // a live process: a tool that wrongly waited would take 3 s and kill it
  ChildProcess victim({"/bin/sleep", "60"});
  ASSERT_GT(victim.pid(), 0);
  const std::string pid = std::to_string(victim.pid());
  const std::vector<std::vector<std::string>> commandLines = {
      {},
      {"relaunch"},
      {"RELAUNCH"},
      {"RELAUNCH", pid, _bundle()},
      {"Relaunch", pid, _bundle()},
      {"", pid, _bundle()},
      {"unknown", pid, _bundle()},
  };
  for (const auto& args : commandLines) {
    const std::string label = args.empty() ? "(none)" : args[0];
    int64_t elapsed = 0;
    EXPECT_EQ(_run(args, &elapsed), 255) << label;
    EXPECT_LT(elapsed, 2000) << label;
  }
  // 0 would mean the process is gone and Z that it died; either shows the tool acted on it.
  const char state = RespawnerTest::processState(victim.pid());
  EXPECT_TRUE(state != 0 && state != 'Z') << "the waited-for process was touched: " << state;
  EXPECT_FALSE(ZibTest::pathExists(_out()));
}

// With no process to wait for, the target starts within 2 s. argv[0] is the executable named by
// Info.plist, and rerun is passed on.
TEST_F(RelaunchToolTest, ProcessThatDoesNotExistStartsTheTargetAtOnce) {
  ScopedEnv outVar("ZIB_PROBE_OUT", _out().c_str());
  int64_t elapsed = 0;
  EXPECT_EQ(_run({"relaunch", kNoSuchPid, _bundle(), "rerun"}, &elapsed), 0);
  EXPECT_LT(elapsed, 2000);
  ProbeRecord record;
  ASSERT_TRUE(_targetStarted(record));
  EXPECT_EQ(record.argv0, _executable);
  EXPECT_EQ(record.args, std::vector<std::string>{"rerun"});
}

// A missing or empty target, a bundle that does not exist or a pid that is not a number each end
// with 255, and no probe starts.
TEST_F(RelaunchToolTest, TargetThatCannotBeStartedExits255AfterTheWait) {
  ScopedEnv outVar("ZIB_PROBE_OUT", _out().c_str());
  const std::vector<std::vector<std::string>> commandLines = {
      {"relaunch", kNoSuchPid},
      {"relaunch", kNoSuchPid, ""},
      {"relaunch", kNoSuchPid, _dir.sub("Missing.app"), "rerun"},
      {"relaunch", "not a number", _dir.sub("Missing.app")},
  };
  for (const auto& args : commandLines) {
    EXPECT_EQ(_run(args), 255) << args.size();
  }
  EXPECT_FALSE(ZibTest::pathExists(_out()));
}

// With no target, the tool still waits for the one-second sleep (at least 800 ms) and then exits
// 255. The victim's normal exit shows the tool did not kill it.
TEST_F(RelaunchToolTest, WithoutTargetTheToolStillWaitsForTheProcess) {
  ChildProcess victim({"/bin/sleep", "1"});
  ASSERT_GT(victim.pid(), 0);
  int64_t elapsed = 0;
  EXPECT_EQ(_run({"relaunch", std::to_string(victim.pid())}, &elapsed), 255);
  EXPECT_GE(elapsed, 800);
  const int status = victim.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The victim ends by itself after about one second, well before forcing would start. Its exit code
// of 0 shows no signal was sent, and the probe starts at least 800 ms after the test began, so it
// started after the wait.
TEST_F(RelaunchToolTest, ProcessEndingAfterOneSecondIsWaitedForAndNotForced) {
  ScopedEnv outVar("ZIB_PROBE_OUT", _out().c_str());
  ChildProcess victim({"/bin/sleep", "1"});
  ASSERT_GT(victim.pid(), 0);
  const int64_t start = monotonicMs();
  int64_t elapsed = 0;
  EXPECT_EQ(_run({"relaunch", std::to_string(victim.pid()), _bundle()}, &elapsed), 0);
  EXPECT_GE(elapsed, 800);
  EXPECT_LT(elapsed, 2900);
  const int status = victim.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ProbeRecord record;
  ASSERT_TRUE(_targetStarted(record));
  EXPECT_GE(record.monoMs - start, 800);  // started after the wait
}

// The shell ignores TERM and exec keeps that for sleep, so only SIGKILL ends it. The tool must
// force it after about three seconds (at least 2500 ms) and only then start the target.
TEST_F(RelaunchToolTest, ProcessIgnoringTermIsKilledAfterAboutThreeSecondsThenTargetStarts) {
  ScopedEnv outVar("ZIB_PROBE_OUT", _out().c_str());
  ChildProcess victim({"/bin/sh", "-c", "trap '' TERM; exec /bin/sleep 600"});
  ASSERT_GT(victim.pid(), 0);
  const int64_t start = monotonicMs();
  int64_t elapsed = 0;
  EXPECT_EQ(_run({"relaunch", std::to_string(victim.pid()), _bundle(), "rerun"}, &elapsed), 0);
  EXPECT_GE(elapsed, 2500);
  EXPECT_LT(elapsed, 15000);
  const int status = victim.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ProbeRecord record;
  ASSERT_TRUE(_targetStarted(record));
  EXPECT_GE(record.monoMs - start, 2500);
  EXPECT_EQ(record.args, std::vector<std::string>{"rerun"});
}

// Spaces, quotes, shell characters, an empty string, a line break and even the word relaunch must
// arrive unchanged, showing that no shell takes part. ZIB_PROBE_MARK shows the environment is
// passed on too.
TEST_F(RelaunchToolTest, ArgumentsAfterTheTargetArePassedUnchangedWithTheEnvironment) {
  ScopedEnv outVar("ZIB_PROBE_OUT", _out().c_str());
  ScopedEnv mark("ZIB_PROBE_MARK", "value with spaces & \"quotes\"");
  const std::vector<std::string> passed = {
      "rerun", "two words", "\"double quoted\"",      "it's",        "",        "$HOME",
      "*",     "a\\b",      "--key=value with space", "line\nbreak", "relaunch"};
  std::vector<std::string> args = {"relaunch", kNoSuchPid, _bundle()};
  args.insert(args.end(), passed.begin(), passed.end());
  EXPECT_EQ(_run(args), 0);
  ProbeRecord record;
  ASSERT_TRUE(_targetStarted(record));
  EXPECT_EQ(record.args, passed);
  EXPECT_TRUE(record.markSet);
  EXPECT_EQ(record.mark, "value with spaces & \"quotes\"");
}

// ZIB_PROBE_HOLD_MS keeps the probe alive long enough to read its state and parent. The tool must
// return within 2 s, the probe's parent must be neither the tool nor this test, and the test must
// have no zombie children.
TEST_F(RelaunchToolTest, StartedTargetIsNotTheToolsChildAndNoZombieIsLeft) {
  ScopedEnv outVar("ZIB_PROBE_OUT", _out().c_str());
  ScopedEnv hold("ZIB_PROBE_HOLD_MS", "5000");
  int64_t elapsed = 0;
  pid_t toolPid = -1;
  EXPECT_EQ(_run({"relaunch", kNoSuchPid, _bundle()}, &elapsed, &toolPid), 0);
  EXPECT_LT(elapsed, 2000);  // the tool does not wait for the target
  ProbeRecord record;
  ASSERT_TRUE(_targetStarted(record));
  const char state = RespawnerTest::processState(record.pid);
  EXPECT_TRUE(state != 0 && state != 'Z') << state;  // still running on its own
  const pid_t parent = RespawnerTest::parentOf(record.pid);
  EXPECT_NE(parent, toolPid);
  EXPECT_NE(parent, getpid());
  EXPECT_NE(record.ppid, toolPid);
  EXPECT_TRUE(RespawnerTest::zombieChildren().empty());
  // The probe is no child of this test and nothing else ends it, so it is killed here.
  if (state != 0) kill(record.pid, SIGKILL);
}

}  // namespace
