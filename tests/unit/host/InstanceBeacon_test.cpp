#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "InstanceBeacon_linux.h"
#include "TestDirs.h"

namespace {

using LinuxHost::InstanceBeacon;

class InstanceBeaconTest : public ::testing::Test {
 protected:
  std::string socketPath() { return dir.sub("beacon.sock"); }
  ZibTest::ScopedTempDir dir;
};

TEST_F(InstanceBeaconTest, NobodyListeningMeansNoPid) {
  EXPECT_EQ(0, InstanceBeacon::knock(socketPath()));
  EXPECT_EQ(0, InstanceBeacon::knock(""));
}

TEST_F(InstanceBeaconTest, AKnockRaisesTheRunningOneAndLearnsItsPid) {
  std::atomic<int> raised{0};
  InstanceBeacon beacon;
  ASSERT_TRUE(beacon.listen(socketPath(), [&] { ++raised; }));
  struct stat info;
  ASSERT_EQ(0, ::lstat(socketPath().c_str(), &info));
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(0u, info.st_mode & 0077) << "only this user may connect";

  EXPECT_EQ(static_cast<int>(::getpid()), InstanceBeacon::knock(socketPath()));
  EXPECT_EQ(static_cast<int>(::getpid()), InstanceBeacon::knock(socketPath()));
  EXPECT_EQ(2, raised.load());

  beacon.stop();
  EXPECT_NE(0, ::access(socketPath().c_str(), F_OK)) << "the socket goes with the beacon";
  EXPECT_EQ(0, InstanceBeacon::knock(socketPath()));
}

TEST_F(InstanceBeaconTest, AStaleSocketIsReplacedAnythingElseIsLeftAlone) {
  {
    InstanceBeacon first;
    ASSERT_TRUE(first.listen(socketPath(), nullptr));
    // a launcher killed with -9 leaves its socket file behind; the next one,
    // holding the lock, takes the name over
    InstanceBeacon second;
    EXPECT_TRUE(second.listen(socketPath(), nullptr));
    EXPECT_EQ(static_cast<int>(::getpid()), InstanceBeacon::knock(socketPath()));
  }
  const std::string plain = dir.sub("not-a-socket");
  std::ofstream(plain) << "keep me";
  InstanceBeacon beacon;
  EXPECT_FALSE(beacon.listen(plain, nullptr));
  EXPECT_EQ("keep me", ZibTest::readText(plain));
}

TEST_F(InstanceBeaconTest, SocketPathsArePerBundleAndFitAnAddress) {
  ZibTest::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  const std::string a = InstanceBeacon::socketPathFor("/opt/A.app/");
  const std::string b = InstanceBeacon::socketPathFor("/opt/B.app/");
  EXPECT_NE(a, b);
  EXPECT_EQ(0u, a.rfind(dir.path(), 0));
  const std::string longDir(200, 'x');
  ZibTest::ScopedEnv tooLong("XDG_RUNTIME_DIR", ("/" + longDir).c_str());
  EXPECT_EQ("", InstanceBeacon::socketPathFor("/opt/A.app/"));
}

}  // namespace
