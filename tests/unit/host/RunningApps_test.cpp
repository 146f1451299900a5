#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "RunningApps_linux.h"
#include "TestDirs.h"

namespace {

using LinuxHost::activateProcessWindow;
using LinuxHost::forEachRunningProcess;
using ZibTest::ScopedEnv;

std::string _ownExecutable() {
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

TEST(RunningApps, FindsAChildByTheExecutablePathItRuns) {
  ZibTest::ScopedTempDir dir;
  const std::string copy = dir.sub("Korrin");
  ASSERT_EQ(0, ZibTest::runShell("cp /bin/sleep '" + copy + "'"));
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(copy.c_str(), "Korrin", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);

  // the exec happens in the child: look until it shows up
  std::string seen;
  for (int tries = 0; tries < 500 && seen.empty(); ++tries) {
    forEachRunningProcess([&](int32_t pid, const std::string& path) {
      if (pid == child && path == copy) seen = path;
      return !seen.empty();
    });
    if (seen.empty()) ::usleep(10 * 1000);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(copy, seen);
}

TEST(RunningApps, VisitsThisProcessAndStopsWhenTheVisitorAnswersTrue) {
  const std::string self = _ownExecutable();
  ASSERT_FALSE(self.empty());
  bool foundSelf = false;
  int visitsAfterStop = 0;
  bool stopped = false;
  forEachRunningProcess([&](int32_t pid, const std::string& path) {
    if (stopped) ++visitsAfterStop;
    if (pid == ::getpid()) {
      foundSelf = path == self;
      stopped = true;
    }
    return stopped;
  });
  EXPECT_TRUE(foundSelf);
  EXPECT_EQ(0, visitsAfterStop);
}

TEST(RunningApps, NothingCanBeActivatedWithoutADisplay) {
  {
    ScopedEnv display("DISPLAY", nullptr);
    EXPECT_FALSE(activateProcessWindow(::getpid()));
  }
  {
    ScopedEnv display("DISPLAY", "");
    EXPECT_FALSE(activateProcessWindow(::getpid()));
  }
  {
    // a display number nobody serves
    ScopedEnv display("DISPLAY", ":65000");
    EXPECT_FALSE(activateProcessWindow(::getpid()));
  }
}

}  // namespace
