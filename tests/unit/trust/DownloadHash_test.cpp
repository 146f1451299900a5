// Hashing while downloading: a whole download, a resumed one (the held bytes
// hashed once from disk), attempts that continue where the last stopped, a
// file emptied or cut between attempts, bytes that cannot be read back, and a
// writer far ahead of the helper.
#include "DownloadHash.h"

#include <gtest/gtest.h>

#include <cstdio>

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
  // What the downloader does: append, flush, tell the hash.
  void write(CDownloadHash& hash, const std::string& bytes) {
    FILE* f = fopen(part.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
    if (hash.written(bytes.size())) hash.handOver();
  }

  _Util::Sha256Digest want = _Util::sha256(kBody.data(), kBody.size());
  ZibTest::ScopedTempDir dir;
  std::string part = dir.path() + "pkg.zip.part";
};

TEST_F(DownloadHashTest, OneFlippedByteOrAMissingOrExtraByteDoesNotMatch) {
  std::string flipped = kBody;
  flipped[kBody.size() / 2] ^= 0x01;
  for (const std::string& body : {flipped, kBody.substr(0, kBody.size() - 1), kBody + "x"}) {
    ZibTest::writeText(part, "");
    CDownloadHash hash(want, part);
    ASSERT_TRUE(hash.begin(0));
    write(hash, body);
    EXPECT_FALSE(hash.matches());
  }
  ZibTest::writeText(part, "");
  CDownloadHash hash(want, part);
  ASSERT_TRUE(hash.begin(0));
  write(hash, kBody);
  EXPECT_TRUE(hash.matches());
}

TEST_F(DownloadHashTest, ResumedDownloadHashesTheHeldBytes) {
  const size_t held = 123457;
  ZibTest::writeText(part, kBody.substr(0, held));
  CDownloadHash hash(want, part);
  ASSERT_TRUE(hash.begin(held));
  EXPECT_EQ(hash.fedBytes(), held);
  write(hash, kBody.substr(held));
  EXPECT_TRUE(hash.matches());
}

TEST_F(DownloadHashTest, NextAttemptContinuesWhereTheLastStopped) {
  ZibTest::writeText(part, "");
  CDownloadHash hash(want, part);
  ASSERT_TRUE(hash.begin(0));
  write(hash, kBody.substr(0, 1000));
  ASSERT_TRUE(hash.begin(1000));  // same bytes: the running hash goes on
  EXPECT_EQ(hash.fedBytes(), 1000u);
  write(hash, kBody.substr(1000));
  EXPECT_TRUE(hash.matches());
}

TEST_F(DownloadHashTest, AnEmptiedFileStartsOverAndACutOneIsReadAgain) {
  ZibTest::writeText(part, "");
  CDownloadHash hash(want, part);
  ASSERT_TRUE(hash.begin(0));
  write(hash, "garbage");
  ZibTest::writeText(part, "");  // the next attempt emptied the file
  ASSERT_TRUE(hash.begin(0));
  write(hash, kBody.substr(0, 500));
  ZibTest::writeText(part, kBody.substr(0, 200));  // cut to 200 bytes
  ASSERT_TRUE(hash.begin(200));
  write(hash, kBody.substr(200));
  EXPECT_TRUE(hash.matches());
}

TEST_F(DownloadHashTest, HeldBytesThatAreNotThereFail) {
  CDownloadHash missing(want, dir.path() + "missing.part");
  EXPECT_FALSE(missing.begin(10));
  EXPECT_FALSE(missing.matches());
  ZibTest::writeText(part, "short");
  CDownloadHash hash(want, part);
  EXPECT_FALSE(hash.begin(10));
  EXPECT_FALSE(hash.matches());
  // claimed but never written: cannot be read back
  ASSERT_TRUE(hash.begin(5));
  (void)hash.written(100);
  EXPECT_FALSE(hash.matches());
}

TEST_F(DownloadHashTest, ManyPiecesOfAnySizeInOrder) {
  std::string big;
  for (int i = 0; i < 20; ++i) big += kBody;
  ZibTest::writeText(part, "");
  CDownloadHash hash(_Util::sha256(big.data(), big.size()), part);
  ASSERT_TRUE(hash.begin(0));
  size_t at = 0;
  for (size_t step = 1; at < big.size(); step = step * 3 % 1000003 + 1) {
    const size_t n = std::min(step, big.size() - at);
    write(hash, big.substr(at, n));
    at += n;
  }
  EXPECT_EQ(hash.fedBytes(), big.size());
  EXPECT_TRUE(hash.matches());
}

TEST_F(DownloadHashTest, WholeFileCheckAndDestructionMidway) {
  ZibTest::writeText(part, kBody);
  EXPECT_TRUE(CDownloadHash::fileMatches(part, want));
  EXPECT_FALSE(CDownloadHash::fileMatches(part + "x", want));
  CDownloadHash hash(want, part);
  ASSERT_TRUE(hash.begin(1000));
}

}  // namespace
