// Hashing while downloading: a whole download, a resumed one (the held bytes
// hashed once from disk), attempts that continue where the last stopped, a
// held prefix that cannot be read, and a writer far ahead of the helper.
#include "DownloadHash.h"

#include <gtest/gtest.h>

#include "TestDirs.h"

namespace {

using Launcher::CDownloadHash;

const std::string kBody = [] {
  std::string s;
  for (int i = 0; i < 300000; ++i) s += static_cast<char>(i * 7 + i / 13);
  return s;
}();

class DownloadHashTest : public ::testing::Test {
 protected:
  _Util::Sha256Digest want = _Util::sha256(kBody.data(), kBody.size());
  ZibTest::ScopedTempDir dir;
  std::string part = dir.path() + "pkg.zip.part";
};

TEST_F(DownloadHashTest, OneFlippedByteOrAMissingByteDoesNotMatch) {
  std::string flipped = kBody;
  flipped[kBody.size() / 2] ^= 0x01;
  for (const std::string& body : {flipped, kBody.substr(0, kBody.size() - 1), kBody + "x"}) {
    CDownloadHash hash(want, part);
    ASSERT_TRUE(hash.begin(0));
    hash.update(body.data(), body.size());
    EXPECT_FALSE(hash.matches());
  }
}

TEST_F(DownloadHashTest, ResumedDownloadHashesTheHeldBytesFromDisk) {
  const size_t held = 123457;
  ZibTest::writeText(part, kBody.substr(0, held));
  CDownloadHash hash(want, part);
  ASSERT_TRUE(hash.begin(held));
  EXPECT_EQ(hash.fedBytes(), held);
  hash.update(kBody.data() + held, kBody.size() - held);
  EXPECT_TRUE(hash.matches());
}

TEST_F(DownloadHashTest, NextAttemptContinuesTheRunningHashWithoutReadingAgain) {
  CDownloadHash hash(want, part);
  ASSERT_TRUE(hash.begin(0));
  hash.update(kBody.data(), 1000);
  // the file on disk is not read again: what it holds does not matter
  ZibTest::writeText(part, std::string(1000, 'z'));
  ASSERT_TRUE(hash.begin(1000));
  hash.update(kBody.data() + 1000, kBody.size() - 1000);
  EXPECT_TRUE(hash.matches());
}

TEST_F(DownloadHashTest, AnEmptiedFileStartsOverAndACutOneIsReadAgain) {
  CDownloadHash hash(want, part);
  ASSERT_TRUE(hash.begin(0));
  hash.update("garbage", 7);
  ASSERT_TRUE(hash.begin(0));  // the attempt emptied the file
  hash.update(kBody.data(), 500);
  ZibTest::writeText(part, kBody.substr(0, 200));
  ASSERT_TRUE(hash.begin(200));  // cut to 200 bytes: read from disk
  hash.update(kBody.data() + 200, kBody.size() - 200);
  EXPECT_TRUE(hash.matches());
}

TEST_F(DownloadHashTest, HeldBytesThatCannotBeReadFail) {
  CDownloadHash missing(want, dir.path() + "missing.part");
  EXPECT_FALSE(missing.begin(10));
  EXPECT_FALSE(missing.matches());
  CDownloadHash hash(want, part);
  ZibTest::writeText(part, "short");
  EXPECT_FALSE(hash.begin(10));
  EXPECT_FALSE(hash.matches());
}

TEST_F(DownloadHashTest, ManySmallAndLargePiecesInOrder) {
  std::string big;
  for (int i = 0; i < 5; ++i) big += kBody;  // more than the queue may hold
  big += std::string(CDownloadHash::kMaxQueuedBytes * 2, 'q');
  CDownloadHash hash(_Util::sha256(big.data(), big.size()), part);
  ASSERT_TRUE(hash.begin(0));
  size_t at = 0;
  for (size_t step = 1; at < big.size(); step = step * 3 % 1000003 + 1) {
    const size_t n = std::min(step, big.size() - at);
    hash.update(big.data() + at, n);
    at += n;
  }
  EXPECT_EQ(hash.fedBytes(), big.size());
  EXPECT_TRUE(hash.matches());
}

TEST_F(DownloadHashTest, DestroyedMidwayStopsItsHelper) {
  CDownloadHash hash(want, part);
  ASSERT_TRUE(hash.begin(0));
  hash.update(kBody.data(), 1000);
}

}  // namespace
