// Free space of a volume: one answer for a volume that does not tell, and
// the same figure by path and by descriptor.
#include "VolumeSpace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include "TestDirs.h"

using ZibTest::ScopedTempDir;

TEST(VolumeSpaceTest, AVolumeThatDoesNotTellIsUnknownNeverZero) {
  ScopedTempDir temp;
  EXPECT_EQ(_Util::kFreeBytesUnknown, _Util::getDiskFreeSpace(temp.sub("missing/dir")));
  EXPECT_EQ(_Util::kFreeBytesUnknown, _Util::getDiskFreeSpace(std::string()));
  EXPECT_EQ(_Util::kFreeBytesUnknown, _Util::getDiskFreeSpace(-1));
}

TEST(VolumeSpaceTest, PathAndDescriptorGiveWhatTheUserMayFill) {
  ScopedTempDir temp;
  struct statvfs volume {};
  ASSERT_EQ(0, ::statvfs(temp.path().c_str(), &volume));
  const uint64_t userFree = static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
  const uint64_t slack = 1ull << 30;  // other programs write meanwhile
  const int fd = ::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const uint64_t measured :
       {_Util::getDiskFreeSpace(temp.path()), _Util::getDiskFreeSpace(fd)}) {
    EXPECT_NE(_Util::kFreeBytesUnknown, measured);
    EXPECT_LE(measured, userFree + slack);
    EXPECT_GE(measured + slack, userFree);
    EXPECT_EQ(0u, measured % volume.f_frsize);
  }
  ::close(fd);
}
