// Hashing while downloading: a whole download, a resumed one (the held bytes
// hashed once from disk), attempts that continue where the last stopped, and
// a held prefix that cannot be read.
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
    CDownloadHash hash(want);
    ASSERT_TRUE(hash.begin(part, 0));
    hash.update(body.data(), body.size());
    EXPECT_FALSE(hash.matches());
  }
}

TEST_F(DownloadHashTest, ResumedDownloadHashesTheHeldBytesFromDisk) {
  const size_t held = 123457;
  ZibTest::writeText(part, kBody.substr(0, held));
  CDownloadHash hash(want);
  ASSERT_TRUE(hash.begin(part, held));
  EXPECT_EQ(hash.hashedBytes(), held);
  hash.update(kBody.data() + held, kBody.size() - held);
  EXPECT_TRUE(hash.matches());
}

TEST_F(DownloadHashTest, NextAttemptContinuesTheRunningHashWithoutReadingAgain) {
  CDownloadHash hash(want);
  ASSERT_TRUE(hash.begin(part, 0));
  hash.update(kBody.data(), 1000);
  // the file on disk is not read again: what it holds does not matter
  ZibTest::writeText(part, std::string(1000, 'z'));
  ASSERT_TRUE(hash.begin(part, 1000));
  hash.update(kBody.data() + 1000, kBody.size() - 1000);
  EXPECT_TRUE(hash.matches());
}

TEST_F(DownloadHashTest, AnEmptiedFileStartsOverAndACutOneIsReadAgain) {
  CDownloadHash hash(want);
  ASSERT_TRUE(hash.begin(part, 0));
  hash.update("garbage", 7);
  ASSERT_TRUE(hash.begin(part, 0));  // the attempt emptied the file
  hash.update(kBody.data(), 500);
  ZibTest::writeText(part, kBody.substr(0, 200));
  ASSERT_TRUE(hash.begin(part, 200));  // cut to 200 bytes: read from disk
  hash.update(kBody.data() + 200, kBody.size() - 200);
  EXPECT_TRUE(hash.matches());
}

TEST_F(DownloadHashTest, HeldBytesThatCannotBeReadFail) {
  CDownloadHash hash(want);
  EXPECT_FALSE(hash.begin(dir.path() + "missing.part", 10));
  ZibTest::writeText(part, "short");
  EXPECT_FALSE(hash.begin(part, 10));
  EXPECT_FALSE(hash.matches());
}

}  // namespace
