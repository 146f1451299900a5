// The one durable way to put a file in place: a failure at any step up to the
// rename leaves the old file and no temporary; the folder flush comes last.
#include "DurableFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "FaultyFileSystem.h"
#include "FileSystem.h"
#include "TestDirs.h"

using _Util::CDurableFile;
using ZibTest::FsOp;
using ZibTest::pathExists;
using ZibTest::readText;
using ZibTest::ScopedTempDir;
using ZibTest::writeText;

namespace {

class DurableFileTest : public ::testing::Test {
 protected:
  // Puts `text` at `name` in the temporary folder through CDurableFile; the
  // error number of the first step that fails.
  int putFile(const std::string& text, CDurableFile& file) {
    int error = file.create(AT_FDCWD, path(), temporary(), 0644, false);
    if (error == 0) error = file.write(text.data(), text.size());
    if (error == 0) error = file.commit();
    return error;
  }
  std::string path() const { return temp.sub("record"); }
  std::string temporary() const { return temp.sub("record.new"); }

  ScopedTempDir temp;
};

TEST_F(DurableFileTest, AFailureUpToTheRenameLeavesTheOldFileAndNoTemporary) {
  struct Row {
    FsOp op;
    int err;
    CDurableFile::Step step;  // what commit() names, None for a failure before it
  };
  const Row rows[] = {{FsOp::Open, EACCES, CDurableFile::Step::None},
                      {FsOp::Write, ENOSPC, CDurableFile::Step::None},
                      {FsOp::Sync, EIO, CDurableFile::Step::FlushFile},
                      {FsOp::Rename, EXDEV, CDurableFile::Step::Rename}};
  for (const Row& row : rows) {
    SCOPED_TRACE(ZibTest::fsOpName(row.op));
    writeText(path(), "old");
    ZibTest::FaultyFileSystem fsys;
    fsys.failNth(row.op, 1, row.err);
    _Util::ScopedFileSystem scope(fsys);
    {
      CDurableFile file;  // given up by the caller after a failed write
      EXPECT_EQ(row.err, putFile("new content", file));
      EXPECT_EQ(row.step, file.failedStep());
      EXPECT_EQ("old", readText(path()));
    }
    EXPECT_FALSE(pathExists(temporary()));
  }
}

TEST_F(DurableFileTest, AFailedFolderFlushIsReportedWithTheNewFileInPlace) {
  writeText(path(), "old");
  ZibTest::FaultyFileSystem fsys;
  fsys.failNth(FsOp::Sync, 2, EIO);  // the file's flush passes, the folder's fails
  _Util::ScopedFileSystem scope(fsys);
  CDurableFile file;
  EXPECT_EQ(EIO, putFile("new content", file));
  EXPECT_EQ(CDurableFile::Step::FlushFolder, file.failedStep());
  EXPECT_EQ("new content", readText(path()));
  EXPECT_FALSE(pathExists(temporary()));
  EXPECT_EQ(2u, fsys.calls(FsOp::Sync));
}

TEST_F(DurableFileTest, AnAbandonedFileLeavesNothingBehind) {
  writeText(path(), "old");
  {
    CDurableFile file;
    ASSERT_EQ(0, file.create(AT_FDCWD, path(), temporary(), 0644, false));
    ASSERT_EQ(0, file.writeAt("partial", 7, 100));
    EXPECT_TRUE(pathExists(temporary()));
  }
  EXPECT_FALSE(pathExists(temporary()));
  EXPECT_EQ("old", readText(path()));
}

TEST_F(DurableFileTest, AnExclusiveTemporaryIsNeverTakenOverNorFollowed) {
  writeText(temporary(), "someone else's");
  CDurableFile file;
  EXPECT_EQ(EEXIST, file.create(AT_FDCWD, path(), temporary(), 0644, true));
  EXPECT_EQ("someone else's", readText(temporary()));
  ASSERT_EQ(0, ::unlink(temporary().c_str()));
  ASSERT_EQ(0, ::symlink(temp.sub("target").c_str(), temporary().c_str()));
  EXPECT_NE(0, file.create(AT_FDCWD, path(), temporary(), 0644, false));
  EXPECT_FALSE(pathExists(temp.sub("target")));
}

TEST_F(DurableFileTest, ACommitInAFolderDescriptorKeepsTheFileOpenWhenAsked) {
  const int folder = ::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ZibTest::FaultyFileSystem fsys;
  _Util::ScopedFileSystem scope(fsys);
  CDurableFile file;
  ASSERT_EQ(0, file.create(folder, "journal", ".journal.new", 0600, false));
  ASSERT_EQ(0, file.write("abc", 3));
  ASSERT_EQ(0, file.commit(true));
  EXPECT_EQ(2u, fsys.calls(FsOp::Sync));  // the file, then the folder
  const int fd = file.release();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(1, ::pwrite(fd, "X", 1, 1));
  ::close(fd);
  ::close(folder);
  EXPECT_EQ("aXc", readText(temp.sub("journal")));
  EXPECT_FALSE(pathExists(temp.sub(".journal.new")));
}

}  // namespace
