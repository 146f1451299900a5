/*
 * Exercises the file-system seam. A ScopedFileSystem makes _Util::fileSystem() return a
 * FaultyFileSystem for its lifetime, and the real one comes back when the scope ends. While
 * installed, calls through the seam can be failed on their nth occurrence of a kind, or refused
 * with ENOSPC once a byte budget is spent.
 */
#include "FileSystem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "FaultyFileSystem.h"
#include "TestDirs.h"

namespace {

using ZibTest::FaultyFileSystem;
using ZibTest::FsOp;

class FileSystemSeamTest : public ::testing::Test {
 protected:
  // Opens a new file in the temporary folder through the installed seam.
  int createFile(const std::string& name) {
    // Opening through the seam rather than ::open lets an Open fault armed by a test take effect.
    return _Util::fileSystem().openAt(AT_FDCWD, (_dir.path() + name).c_str(),
                                      O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  ZibTest::ScopedTempDir _dir;
};

TEST_F(FileSystemSeamTest, NthCallOfAKindFailsAndDoesNothing) {
  FaultyFileSystem faulty;
  _Util::ScopedFileSystem scope(faulty);
  // Only the second write fails, so the first and third land and the file ends at 4 bytes, not 6.
  faulty.failNth(FsOp::Write, 2);
  const int fd = createFile("f");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(_Util::fileSystem().write(fd, "ab", 2), 2);
  errno = 0;
  EXPECT_EQ(_Util::fileSystem().write(fd, "cd", 2), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(faulty.fired());
  EXPECT_EQ(_Util::fileSystem().write(fd, "ef", 2), 2);
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), 4);
  ::close(fd);
}

TEST_F(FileSystemSeamTest, SpentBudgetFailsWritesAsAFullDisk) {
  FaultyFileSystem faulty;
  _Util::ScopedFileSystem scope(faulty);
  // With a budget of 3, the first 2-byte write fits, while the second would bring the total to 4
  // and is refused.
  faulty.setDiskBudget(3);
  const int fd = createFile("f");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(_Util::fileSystem().write(fd, "ab", 2), 2);
  EXPECT_EQ(_Util::fileSystem().write(fd, "cd", 2), -1);
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);
}

TEST_F(FileSystemSeamTest, ScopeEndRestoresTheRealFileSystem) {
  FaultyFileSystem faulty;
  {
    _Util::ScopedFileSystem scope(faulty);
    EXPECT_EQ(&_Util::fileSystem(), &faulty);
  }
  EXPECT_NE(&_Util::fileSystem(), &faulty);
  // The scope has ended, so this armed fault is never reached and the open below succeeds.
  faulty.failNth(FsOp::Open, 1);
  const int fd = createFile("g");
  EXPECT_GE(fd, 0);
  ::close(fd);
}

}  // namespace
