#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "InstanceLock_linux.h"
#include "TestDirs.h"

namespace {

using LinuxHost::InstanceLock;
using ZibTest::ScopedTempDir;

// Whether another process can take the lock on `path` right now.
bool _otherProcessAcquires(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    InstanceLock lock;
    ::_exit(lock.acquire(path) ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(InstanceLock, AnotherProcessIsRefusedWhileHeldAndAdmittedAfterRelease) {
  ScopedTempDir dir;
  const std::string path = dir.sub(".launcher.lock");
  InstanceLock first;
  ASSERT_TRUE(first.acquire(path));
  EXPECT_TRUE(first.held());
  EXPECT_FALSE(_otherProcessAcquires(path));

  first.release();
  EXPECT_FALSE(first.held());
  EXPECT_TRUE(_otherProcessAcquires(path));
}

TEST(InstanceLock, SecondHolderInTheSameProcessIsRefusedUntilTheFirstIsGone) {
  ScopedTempDir dir;
  const std::string path = dir.sub(".launcher.lock");
  {
    InstanceLock first;
    ASSERT_TRUE(first.acquire(path));
    EXPECT_TRUE(first.acquire(path)) << "taking it again is not a refusal";
    InstanceLock second;
    EXPECT_FALSE(second.acquire(path));
    EXPECT_FALSE(second.held());
  }
  InstanceLock third;
  EXPECT_TRUE(third.acquire(path)) << "the destructor releases";
}

TEST(InstanceLock, RefusesAPathItCannotOpenOrASymbolicLink) {
  ScopedTempDir dir;
  InstanceLock lock;
  EXPECT_FALSE(lock.acquire(dir.sub("missing/folder/.launcher.lock")));

  const std::string target = dir.sub("elsewhere");
  const std::string link = dir.sub(".launcher.lock");
  ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
  EXPECT_FALSE(lock.acquire(link));
  EXPECT_FALSE(ZibTest::pathExists(target)) << "the link must not be followed";
  EXPECT_FALSE(lock.held());
}

}  // namespace
