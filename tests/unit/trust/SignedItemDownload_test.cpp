// Items of a signed release downloaded from a real nginx with two base URLs
// (A = /a, B = /b): hashed while written, a resumed download whose held bytes
// are bad, a flipped byte at A and at every base URL, a stale complete file,
// and what a bundle with release keys refuses before any request.
#include <gtest/gtest.h>

#include "../net/NetTestSupport.h"
#include "Nginx.h"
#include "TestBundle.h"
#include "TestHost.h"
#include "URLConfig.h"
#include "UpdateInfo.h"
#include "util/Util_Sha256.h"

namespace {

using namespace Launcher;
using ZibTest::Nginx;

// 200000 bytes in a fixed pattern, so every run has the same SHA-256 and SetUp can compute the
// expected hash once.
std::string _package() {
  std::string bytes(200000, '\0');
  // Byte i is i * 31 + i / 7 cut to a char; for example, i = 8 gives 248 + 1 = 249.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + i / 7);
  return bytes;
}
const std::string kGood = _package();
// Same size as kGood with one bit flipped in byte 100000, so a size check passes and only the hash
// tells the two apart.
const std::string kFlipped = [] {
  std::string b = kGood;
  b[b.size() / 2] ^= 0x01;
  return b;
}();

class SignedItemDownloadTest : public ::testing::Test {
 protected:
  // Skips when nginx is missing and clears captured network records. The CDN list is replaced with
  // A then B, so downloads try /a before /b. The item expects kGood's size and its hex SHA-256.
  void SetUp() override {
    if (!Nginx::available()) GTEST_SKIP() << "nginx is not installed";
    ZibTest::NetCapture::get().clear();
    ASSERT_TRUE(nginx.start()) << nginx.errorLog();
    URLConfig::CDN().clear();
    URLConfig::CDN().add(nginx.url("/a"), false);
    URLConfig::CDN().add(nginx.url("/b"), false);
    // The leading slash is joined onto each base URL, giving /a/pkg.zip and /b/pkg.zip.
    item.file = "/pkg.zip";
    item.size = kGood.size();
    item.sha256 = _Util::toHex(_Util::sha256(kGood.data(), kGood.size()));
  }
  // the bundle's end resets the process-wide state (URL lists, test hooks)

  void serve(const char* base, const std::string& bytes) {
    ZibTest::writeText(nginx.root() + base + "/pkg.zip", bytes);
  }
  // method, path, status and Range of each request, in order
  std::vector<std::string> requests(size_t count) {
    std::vector<std::string> out;
    for (const std::string& line : nginx.waitForAccessLog(count)) {
      std::istringstream fields(line);
      std::string method, path, status, bytes, range;
      fields >> method >> path >> status >> bytes >> range;
      out.push_back(method + " " + path + " " + status + " " + range);
    }
    return out;
  }

  ZibTest::TestBundle bundle;
  ZibTest::TestHost host;
  Nginx nginx;
  CUpdateINFO::Item item;
  // Built from bundle.home(), so bundle must stay declared before target.
  std::string target = bundle.home() + "pkg.zip";
};

// With bad bytes at both bases the download reports MISMATCH_FILE_SIZE and removes both the target
// and its .part. It logs one MISMATCH_FILE_HASH record per base, in the order tried.
TEST_F(SignedItemDownloadTest, FlippedByteAtEveryBaseUrlIsRefusedAndLeavesNothing) {
  serve("a", kFlipped);
  serve("b", kFlipped);
  EXPECT_EQ(MISMATCH_FILE_SIZE, item.download(ZibTest::updateEnv(), target, true));
  EXPECT_FALSE(ZibTest::pathExists(target));
  EXPECT_FALSE(ZibTest::pathExists(target + ".part"));
  const auto records = ZibTest::NetCapture::get().records("MISMATCH_FILE_HASH");
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(nginx.url("/a/pkg.zip"), ZibTest::payloadString(records[0], "url"));
  EXPECT_EQ(nginx.url("/b/pkg.zip"), ZibTest::payloadString(records[1], "url"));
}

TEST_F(SignedItemDownloadTest, FlippedByteAtTheFirstBaseUrlFallsToTheNext) {
  serve("a", kFlipped);
  serve("b", kGood);
  EXPECT_EQ(SUCCESS, item.download(ZibTest::updateEnv(), target, true));
  EXPECT_EQ(kGood, ZibTest::readText(target));
  // Both requests are whole 200 responses without Range, so the bytes refused at A are not kept
  // for a resume at B.
  EXPECT_EQ((std::vector<std::string>{"GET /a/pkg.zip 200 \"-\"", "GET /b/pkg.zip 200 \"-\""}),
            requests(2));
}

TEST_F(SignedItemDownloadTest, ResumedDownloadHashesTheHeldBytes) {
  serve("a", kGood);
  // The .part holds A's first 1000 correct bytes. The download asks for the rest with bytes=1000-
  // and still yields a file matching the full hash, so the held bytes are part of the hash.
  ZibTest::writeText(target + ".part", kGood.substr(0, 1000));
  EXPECT_EQ(SUCCESS, item.download(ZibTest::updateEnv(), target, true));
  EXPECT_EQ(kGood, ZibTest::readText(target));
  EXPECT_EQ(std::vector<std::string>{"GET /a/pkg.zip 206 \"bytes=1000-\""}, requests(1));
}

TEST_F(SignedItemDownloadTest, BadHeldBytesAreDroppedAndTheNextBaseUrlSendsAll) {
  serve("a", kGood);
  serve("b", kGood);
  // 1000 'x' bytes: A's resume completes a file whose hash fails, the held bytes are dropped, and
  // B is asked for the whole file without Range.
  ZibTest::writeText(target + ".part", std::string(1000, 'x'));
  EXPECT_EQ(SUCCESS, item.download(ZibTest::updateEnv(), target, true));
  EXPECT_EQ(kGood, ZibTest::readText(target));
  EXPECT_EQ(
      (std::vector<std::string>{"GET /a/pkg.zip 206 \"bytes=1000-\"", "GET /b/pkg.zip 200 \"-\""}),
      requests(2));
}

TEST_F(SignedItemDownloadTest, CompleteFileThatDoesNotMatchIsFetchedAgain) {
  serve("a", kGood);
  ZibTest::writeText(target, kFlipped);  // right size, wrong bytes
  EXPECT_EQ(SUCCESS, item.download(ZibTest::updateEnv(), target, true));
  EXPECT_EQ(kGood, ZibTest::readText(target));
  ZibTest::writeText(target, kGood);  // a matching one is taken as it is
  EXPECT_EQ(SUCCESS, item.download(ZibTest::updateEnv(), target, true));
  // Waits for up to two log lines and finds one, so the matching file was taken without a request.
  EXPECT_EQ(1u, requests(2).size());
}

// With a key file in the bundle, even one with no keys, a hash that is empty, too short or not hex
// makes the item INVALID_ITEM before anything is fetched.
TEST_F(SignedItemDownloadTest, WithReleaseKeysAnItemWithoutAValidHashIsRefusedUnfetched) {
  serve("a", kGood);
  ZibTest::writeText(bundle.resources() + "release_keys.json", R"({"keys": []})");
  for (const char* sha : {"", "1234", "zz"}) {
    item.sha256 = sha;
    EXPECT_EQ(INVALID_ITEM, item.download(ZibTest::updateEnv(), target, true)) << sha;
  }
  EXPECT_FALSE(ZibTest::pathExists(target + ".part"));
  EXPECT_TRUE(nginx.accessLog().empty());
}

// Without a key file an empty hash skips the hash check, so the flipped bytes are saved as they
// are.
TEST_F(SignedItemDownloadTest, WithoutKeysAnItemWithoutHashDownloadsAsBefore) {
  serve("a", kFlipped);
  item.sha256.clear();
  EXPECT_EQ(SUCCESS, item.download(ZibTest::updateEnv(), target, true));
  EXPECT_EQ(kFlipped, ZibTest::readText(target));
}

}  // namespace
