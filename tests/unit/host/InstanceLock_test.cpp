#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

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

// Another user can make the lock file in a shared folder (/tmp) first and
// hold it. As root that is a file of nobody's, held here through a file
// description of its own; as any other user a file this user may not open
// stands in for it (mode bits stop everyone but root).
TEST(InstanceLock, ALockFileOfAnotherUserIsPassedOverNotWaitedOn) {
  ScopedTempDir dir;
  const std::string foreign = dir.sub("shared.lock");
  ZibTest::writeText(foreign, "");
  ASSERT_EQ(0, ::chmod(foreign.c_str(), 0666));
  int holder = -1;
  if (::geteuid() == 0) {
    ASSERT_EQ(0, ::chown(foreign.c_str(), 65534, 65534));
    holder = ::open(foreign.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_LE(0, holder);
    ASSERT_EQ(0, ::flock(holder, LOCK_EX | LOCK_NB));
  } else {
    ASSERT_EQ(0, ::chmod(foreign.c_str(), 0));
  }

  InstanceLock lock;
  EXPECT_EQ(LinuxHost::ELockResult::UNAVAILABLE, lock.tryAcquire(foreign));
  const std::string own = dir.sub("own.lock");
  EXPECT_EQ(LinuxHost::ELockResult::ACQUIRED,
            LinuxHost::acquireFirstOpenable(lock, {foreign, own}));
  EXPECT_TRUE(lock.held());
  EXPECT_FALSE(_otherProcessAcquires(own)) << "the lock is held at the next place";
  if (holder >= 0) ::close(holder);
}

// What stands where the storage's lock file should be, made so that even root
// cannot open it as a lock file (mode bits alone would not stop root).
enum class StorageLock {
  FREE,
  HELD_BY_ANOTHER,
  FOLDER_IN_ITS_PLACE,
  LINK_IN_ITS_PLACE,
  STORAGE_IS_A_FILE
};

struct FallbackCase {
  const char* name;
  StorageLock storage;
  bool runtimeOpenable;
  LinuxHost::ELockResult expected;
  const char* heldAt;  // "storage", "runtime" or null
};

TEST(InstanceLock, OnlyAnotherHolderRefusesAnyOtherFailureFallsBackToTheNextLock) {
  using LinuxHost::ELockResult;
  const std::vector<FallbackCase> cases = {
      {"free storage lock", StorageLock::FREE, true, ELockResult::ACQUIRED, "storage"},
      {"held by another launcher", StorageLock::HELD_BY_ANOTHER, true, ELockResult::HELD_ELSEWHERE,
       nullptr},
      {"folder where the lock file should be", StorageLock::FOLDER_IN_ITS_PLACE, true,
       ELockResult::ACQUIRED, "runtime"},
      {"link where the lock file should be", StorageLock::LINK_IN_ITS_PLACE, true,
       ELockResult::ACQUIRED, "runtime"},
      {"storage folder that is a file", StorageLock::STORAGE_IS_A_FILE, true, ELockResult::ACQUIRED,
       "runtime"},
      {"no lock to be had anywhere", StorageLock::FOLDER_IN_ITS_PLACE, false,
       ELockResult::UNAVAILABLE, nullptr},
  };
  for (const FallbackCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    std::string storageLock = dir.sub("storage/.launcher.lock");
    ASSERT_EQ(0, ::mkdir(dir.sub("storage").c_str(), 0700));
    InstanceLock other;
    switch (c.storage) {
      case StorageLock::FREE:
        break;
      case StorageLock::HELD_BY_ANOTHER:
        ASSERT_TRUE(other.acquire(storageLock));
        break;
      case StorageLock::FOLDER_IN_ITS_PLACE:
        ASSERT_EQ(0, ::mkdir(storageLock.c_str(), 0700));
        break;
      case StorageLock::LINK_IN_ITS_PLACE:
        ASSERT_EQ(0, ::symlink(dir.sub("elsewhere").c_str(), storageLock.c_str()));
        break;
      case StorageLock::STORAGE_IS_A_FILE:
        ZibTest::writeText(dir.sub("plain"), "not a folder");
        storageLock = dir.sub("plain/.launcher.lock");
        break;
    }
    std::string runtimeLock = dir.sub("runtime.lock");
    if (!c.runtimeOpenable) {
      runtimeLock = dir.sub("runtime-folder");
      ASSERT_EQ(0, ::mkdir(runtimeLock.c_str(), 0700));
    }

    InstanceLock lock;
    EXPECT_EQ(LinuxHost::acquireFirstOpenable(lock, {storageLock, runtimeLock}), c.expected);

    EXPECT_EQ(lock.held(), c.heldAt != nullptr);
    if (c.heldAt != nullptr) {
      const std::string heldPath = std::string(c.heldAt) == "storage" ? storageLock : runtimeLock;
      EXPECT_FALSE(_otherProcessAcquires(heldPath)) << "the lock must really be held there";
    }
    if (c.expected == ELockResult::HELD_ELSEWHERE) {
      EXPECT_FALSE(ZibTest::pathExists(runtimeLock)) << "no second lock beside the held one";
    }
    EXPECT_FALSE(ZibTest::pathExists(dir.sub("elsewhere"))) << "the link must not be followed";
  }
}

}  // namespace
