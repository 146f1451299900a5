// Removing a file now and freeing its blocks later (HeldFiles.h).

#include "HeldFiles.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "TestDirs.h"

using ZibTest::pathExists;
using ZibTest::readText;
using ZibTest::ScopedTempDir;
using ZibTest::writeText;

namespace {

// How many descriptors of this process still refer to the removed `path`.
int descriptorsOfRemoved(const std::string& path) {
  int found = 0;
  // Returns -1 when the descriptor folder cannot be listed, so a comparison with 0 or 1 fails
  // instead of passing.
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  while (const dirent* entry = ::readdir(fds)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t length = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (length <= 0) continue;
    // The kernel shows a descriptor of an unlinked file as the old path with " (deleted)"
    // appended, which is what marks a held file here.
    if (std::string(target, static_cast<size_t>(length)) == path + " (deleted)") ++found;
  }
  ::closedir(fds);
  return found;
}

TEST(HeldFiles, RegularFileLosesItsNameAtOnceAndItsBlocksOnRelease) {
  _Util::releaseHeldFiles();  // nothing from earlier tests
  ScopedTempDir dir;
  const std::string package = dir.sub("package.zip");
  // A 1 MiB file gives the held descriptor real blocks to keep.
  writeText(package, std::string(1 << 20, 'p'));

  ASSERT_TRUE(_Util::removeFileFreeingLater(package));

  EXPECT_FALSE(pathExists(package));
  // The name is gone yet one descriptor still holds the file. Releasing reports one file freed,
  // and a second release finds nothing.
  EXPECT_EQ(descriptorsOfRemoved(package), 1);
  EXPECT_EQ(_Util::releaseHeldFiles(), 1u);
  EXPECT_EQ(descriptorsOfRemoved(package), 0);
  EXPECT_EQ(_Util::releaseHeldFiles(), 0u);
}

TEST(HeldFiles, WhatIsNoRegularFileIsHandledAtOnceAndNeverHeld) {
  _Util::releaseHeldFiles();
  ScopedTempDir dir;
  const std::string target = dir.sub("target.bin");
  writeText(target, "kept");
  const std::string link = dir.sub("link.zip");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // The trailing slash lets "inside" be appended to make a path within the folder.
  const std::string folder = dir.sub("folder.zip/");
  writeText(folder + "inside", "x");

  EXPECT_TRUE(_Util::removeFileFreeingLater(link));  // the link goes, never what it names
  EXPECT_FALSE(pathExists(link));
  EXPECT_EQ(readText(target), "kept");
  // A directory is refused with false and left with its content, unlike the link above.
  EXPECT_FALSE(_Util::removeFileFreeingLater(dir.sub("folder.zip")));
  EXPECT_TRUE(pathExists(folder + "inside"));
  EXPECT_TRUE(_Util::removeFileFreeingLater(dir.sub("missing.zip")));  // nothing there: gone

  // None of the three paths was a regular file, so nothing was held.
  EXPECT_EQ(_Util::releaseHeldFiles(), 0u);
}

}  // namespace
