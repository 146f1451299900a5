// CUpdateINFO::Item::download against a loopback CDN: resume through ".part",
// files already in place, and what a failed transfer leaves behind.

#include <gtest/gtest.h>

#include <string>

#include "DownloadUtil.h"
#include "HttpTestServer.h"
#include "ManifestTestSupport.h"
#include "ProcessState.h"
#include "TestDirs.h"
#include "TestHost.h"
#include "URLConfig.h"
#include "UpdateInfo.h"
#include "util/Util_File.h"

namespace {

using Launcher::CUpdateINFO;
using Launcher::URLConfig;
using ZibTest::HttpTestServer;
using ZibTest::pathExists;
using ZibTest::readText;
using ZibTest::writeText;

// Each path is routed in SetUp to a different server behavior.
constexpr const char* kFilePath = "/cdn/game/1.2.3/pkg.zip";
constexpr const char* kBrokenPath = "/cdn/game/1.2.3/broken.zip";
constexpr const char* kIgnoresRangePath = "/cdn/game/1.2.3/norange.zip";
constexpr const char* kAlways416Path = "/cdn/game/1.2.3/416.zip";
constexpr const char* kEndlessPath = "/cdn/game/1.2.3/endless.zip";

// 1000 bytes cycling through the 26 lowercase letters, so content compared after a resume shows
// whether the bytes landed at the right offsets.
std::string packageBytes() {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>('a' + i % 26);
  return bytes;
}

class ItemDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _content = packageBytes();
    _server.server().Get(kFilePath, [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(_content, "application/zip");
    });
    // sends the first 100 bytes of 1000 and drops the connection
    _server.server().Get(kBrokenPath, [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(_content.size(), "application/zip",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 // Any later read, at an offset past 0, returns false, so the
                                 // response ends well short of the 1000 bytes it announced.
                                 if (offset > 0) return false;
                                 sink.write(_content.data(), 100);
                                 return true;
                               });
    });
    _server.serveIgnoringRange(kIgnoresRangePath, _content);
    _server.serveRangeNotSatisfiable(kAlways416Path);
    _server.serveEndless(kEndlessPath);
    ASSERT_TRUE(_server.start());
    // Reset on both sides of each test so that no process state set by one test reaches the next.
    Launcher::resetProcessStateForTesting();
    // The base URL ends with "/", so the item files from item() can be relative paths under it.
    URLConfig::CDN().add(_server.baseURL() + "/", false);
    _target = _dir.sub("pkg.zip");
    // Downloads write to this ".part" file first; the target appears only once a transfer
    // completes.
    _partial = _target + ".part";
  }
  void TearDown() override {
    _server.stop();
    Launcher::resetProcessStateForTesting();
  }

  // Builds an item directly, without a manifest, so each test chooses the file and the expected
  // size; a size of 0 stands for an unknown size.
  CUpdateINFO::Item item(const char* file, uint64_t size) {
    CUpdateINFO::Item it;
    it.file = std::string(file).substr(1);  // relative to the base URL
    it.size = size;
    return it;
  }

  ManifestTest::QuietHost _host;
  HttpTestServer _server;
  ZibTest::ScopedTempDir _dir;
  std::string _content;
  std::string _target;
  std::string _partial;
};

TEST_F(ItemDownloadTest, FailedTransferLeavesThePartialFile) {
  // A transfer cut short after 100 bytes creates no target. The ".part" file keeps exactly the
  // bytes received, and a later resume relies on them.
  EXPECT_NE(Launcher::SUCCESS,
            item(kBrokenPath, 1000).download(ZibTest::updateEnv(), _target, true));
  EXPECT_FALSE(pathExists(_target));
  ASSERT_TRUE(pathExists(_partial));
  EXPECT_EQ(_content.substr(0, 100), readText(_partial));
}

TEST_F(ItemDownloadTest, ServerErrorLeavesThePartialFile) {
  // A missing file on the server gives FAIL_TO_DOWNLOAD, and the ".part" file still exists
  // afterwards.
  EXPECT_EQ(Launcher::FAIL_TO_DOWNLOAD,
            item("/cdn/missing.zip", 0).download(ZibTest::updateEnv(), _target, true));
  EXPECT_FALSE(pathExists(_target));
  EXPECT_TRUE(pathExists(_partial));
}

TEST_F(ItemDownloadTest, PartialFileThatCannotBeOpened) {
  // The ".part" file is opened before any request is made, so a target in a missing folder fails
  // with FAIL_TO_OPEN_FILE and the server sees nothing.
  const std::string target = _dir.sub("no/such/folder/pkg.zip");
  EXPECT_EQ(Launcher::FAIL_TO_OPEN_FILE,
            item(kFilePath, 1000).download(ZibTest::updateEnv(), target, true));
  EXPECT_TRUE(_server.requests().empty());
}

TEST_F(ItemDownloadTest, ResumeContinuesAfterThePartialFile) {
  // an earlier run stopped after 100 bytes
  EXPECT_NE(Launcher::SUCCESS,
            item(kBrokenPath, 1000).download(ZibTest::updateEnv(), _target, true));
  ASSERT_EQ(100u, readText(_partial).size());

  _server.clearRequests();
  // The second call asks only for bytes from 100 on, gets 206, and appends them. The joined file
  // matches the content, and the ".part" file is gone.
  EXPECT_EQ(Launcher::SUCCESS, item(kFilePath, 1000).download(ZibTest::updateEnv(), _target, true));
  auto requests = _server.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("bytes=100-", requests[0].header("Range"));
  EXPECT_EQ(206, requests[0].status);
  EXPECT_EQ(_content, readText(_target));
  EXPECT_FALSE(pathExists(_partial));
}

struct InPlaceCase {
  const char* label;
  uint64_t itemSize;
  size_t targetSize;
};

class ItemInPlaceTest : public ItemDownloadTest,
                        public ::testing::WithParamInterface<InPlaceCase> {};

// A target whose size matches the item, or any target when the item size is 0, is accepted as
// complete: no request is made and the existing bytes are left as they are.
TEST_P(ItemInPlaceTest, TargetAlreadyThereIsAcceptedWithoutTransfer) {
  const InPlaceCase& c = GetParam();
  writeText(_target, std::string(c.targetSize, 'x'));
  EXPECT_EQ(Launcher::SUCCESS,
            item(kFilePath, c.itemSize).download(ZibTest::updateEnv(), _target, true));
  EXPECT_TRUE(_server.requests().empty());
  EXPECT_EQ(std::string(c.targetSize, 'x'), readText(_target));
  EXPECT_FALSE(pathExists(_partial));
}

INSTANTIATE_TEST_SUITE_P(Targets, ItemInPlaceTest,
                         ::testing::Values(InPlaceCase{"SizeMatches", 1000, 1000},
                                           InPlaceCase{"SizeUnknown", 0, 7}),
                         [](const ::testing::TestParamInfo<InPlaceCase>& info) {
                           return info.param.label;
                         });

struct TransferCase {
  const char* label;
  uint64_t itemSize;
  // With resume false, a target whose size matches, or any target when the size is unknown, is
  // fetched again instead of being accepted.
  size_t targetSize;  // 0: no target file
  bool resume;
};

class ItemTransferTest : public ItemDownloadTest,
                         public ::testing::WithParamInterface<TransferCase> {};

TEST_P(ItemTransferTest, TransfersAndReplacesTheTarget) {
  // Each case ends in exactly one full request with no Range header, and the fetched bytes replace
  // any old target.
  const TransferCase& c = GetParam();
  if (c.targetSize > 0) writeText(_target, std::string(c.targetSize, 'x'));
  EXPECT_EQ(Launcher::SUCCESS,
            item(kFilePath, c.itemSize).download(ZibTest::updateEnv(), _target, c.resume));
  auto requests = _server.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_FALSE(requests[0].hasHeader("Range"));
  EXPECT_EQ(_content, readText(_target));
  EXPECT_FALSE(pathExists(_partial));
}

INSTANTIATE_TEST_SUITE_P(
    Targets, ItemTransferTest,
    ::testing::Values(TransferCase{"NoTarget", 1000, 0, true},
                      TransferCase{"TargetOfOtherSize", 1000, 999, true},
                      TransferCase{"ResumeClearedWithCompleteTarget", 1000, 1000, false},
                      TransferCase{"ResumeClearedSizeUnknown", 0, 5, false}),
    [](const ::testing::TestParamInfo<TransferCase>& info) { return info.param.label; });

TEST_F(ItemDownloadTest, WithoutResumeAStalePartialFileIsDiscarded) {
  // Without resume, an existing ".part" file is not used as a prefix: no Range header is sent, and
  // its bytes never reach the target.
  writeText(_partial, "stale bytes of another file");
  EXPECT_EQ(Launcher::SUCCESS,
            item(kFilePath, 1000).download(ZibTest::updateEnv(), _target, false));
  auto requests = _server.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_FALSE(requests[0].hasHeader("Range"));
  EXPECT_EQ(_content, readText(_target));
  EXPECT_FALSE(pathExists(_partial));
}

// A partial file that a server proves wrong is discarded once and the file
// fetched again from byte 0, so that no leftover blocks a later start.
struct PartialCase {
  const char* label;
  const char* path;
  uint64_t itemSize;
  size_t partialSize;  // bytes of junk in the ".part" before the call
  Launcher::RESULT_CODE result;
  size_t requests;
  const char* firstRange;  // "" when the first request asks for no range
  bool complete;           // the target holds the content afterwards
};

class ItemPartialTest : public ItemDownloadTest,
                        public ::testing::WithParamInterface<PartialCase> {};

TEST_P(ItemPartialTest, WrongPartialFileNeverBlocks) {
  const PartialCase& c = GetParam();
  // Fills the ".part" file with junk so that any use of it as a prefix would corrupt the target.
  writeText(_partial, std::string(c.partialSize, 'j'));
  EXPECT_EQ(c.result, item(c.path, c.itemSize).download(ZibTest::updateEnv(), _target, true));
  const auto requests = _server.requests();
  ASSERT_EQ(c.requests, requests.size());
  EXPECT_EQ(c.firstRange, requests[0].header("Range"));
  for (size_t i = 1; i < requests.size(); ++i) EXPECT_FALSE(requests[i].hasHeader("Range"));
  if (c.complete) {
    EXPECT_EQ(_content, readText(_target));
    EXPECT_FALSE(pathExists(_partial));
  } else {
    EXPECT_FALSE(pathExists(_target));
    EXPECT_EQ(0u, _Util::fileSize(_partial));
  }
}

// A partial file as long as the known size, or longer, is dropped unasked, and the file is fetched
// in one request. With an unknown size, a ranged request past the content is tried first and then
// the whole file is fetched again. A whole-file answer to a range also leads to a second, plain
// request. A server that always refuses ranges fails the second try as well, giving
// FAIL_TO_RESUME_DOWNLOAD.
INSTANTIATE_TEST_SUITE_P(
    Partials, ItemPartialTest,
    ::testing::Values(
        PartialCase{"CompletePartial", kFilePath, 1000, 1000, Launcher::SUCCESS, 1, "", true},
        PartialCase{"LongerPartial", kFilePath, 1000, 1500, Launcher::SUCCESS, 1, "", true},
        PartialCase{"LongerPartialOfUnknownSize", kFilePath, 0, 1500, Launcher::SUCCESS, 2,
                    "bytes=1500-", true},
        PartialCase{"RangeAnsweredWithTheWholeFile", kIgnoresRangePath, 1000, 100,
                    Launcher::SUCCESS, 2, "bytes=100-", true},
        PartialCase{"RangeRefusedForever", kAlways416Path, 1000, 100,
                    Launcher::FAIL_TO_RESUME_DOWNLOAD, 2, "bytes=100-", false}),
    [](const ::testing::TestParamInfo<PartialCase>& info) { return info.param.label; });

// Out of disk space, the launcher's own leftovers go: the next start must not
// find its disk filled by them.
TEST_F(ItemDownloadTest, DownloadOutOfDiskSpaceDeletesThePartialFile) {
  // Creates the ".part" file so the probe can open it and measure free space on the same volume
  // the download uses.
  writeText(_partial, "");
  const uint64_t available = [this] {
    _Util::FilePtr probe(_Util::fopen(_partial, _Util::FMODE::APPEND), true);
    return Launcher::DownloadUtil::availableBytes(Launcher::CUpdateEnvironment(), probe.get());
  }();
  // At least 8 MiB must be free, so that a reserve of 2 MiB less than the free space is a
  // meaningful limit.
  ASSERT_GT(available, 8u * 1024 * 1024);
  // the volume seems to hold only 2 MiB more than the reserve
  const auto env = Launcher::CUpdateEnvironment().withDownloadReserve(available - 2 * 1024 * 1024);
  // The endless body fills the last 2 MiB before the reserve and stops with
  // NOT_ENOUGH_DISK_FREE_SPACE. Unlike the other failures above, this one deletes the ".part"
  // file.
  EXPECT_EQ(Launcher::NOT_ENOUGH_DISK_FREE_SPACE,
            item(kEndlessPath, 0).download(env, _target, true));
  EXPECT_FALSE(pathExists(_partial));
  EXPECT_FALSE(pathExists(_target));
}

}  // namespace
