// The launcher's gate for signed manifests: the bundle's key file, the store
// of accepted serials (rollback survives restarts, parallel prefetchers) and
// the checks one downloaded manifest must pass.
#include "ReleaseTrust.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "TestDirs.h"
#include "util/Util_Crypto.h"
#include "util/Util_Ed25519.h"

namespace {

using namespace Launcher;

// Fixed clock handed to every check, so expiry results never depend on the machine's time.
constexpr int64_t kNow = 1800000000;  // 2027-01-15

// Each instance generates its own Ed25519 key, so a and b never share one. pub() gives the id and
// public key a key file lists, and sigDoc signs the exact bytes of body and wraps that single
// signature in a signature document under the key's id.
struct SSigner {
  _Util::CEd25519PrivateKey key = _Util::CEd25519PrivateKey::generate();
  _Util::SReleaseKey pub() const { return {_Util::releaseKeyId(key.publicKey()), key.publicKey()}; }
  std::string sigDoc(const std::string& body) const {
    return _Util::signatureDocumentJson({{pub().id, key.sign(body.data(), body.size())}});
  }
};

// Changing even one byte of this text after signing breaks the signature, which the bad signature
// case relies on by appending a space.
std::string _manifest(int64_t serial, const std::string& expires, const char* name = "app_game") {
  return std::string(R"({"update": {"name": ")") + name + R"(", "version": "1", "serial": )" +
         std::to_string(serial) + R"(, "expires": ")" + expires +
         R"(", "full": {"file": "f.zip", "size": 3, "sha256": "00"}}})";
}

class ReleaseTrustTest : public ::testing::Test {
 protected:
  // Goes through a real key file and CReleaseKeys::load, so the tests exercise the file parsing
  // instead of building keys in memory.
  CReleaseKeys keysFor(const std::vector<_Util::SReleaseKey>& keys) {
    ZibTest::writeText(dir.path() + "keys.json", _Util::releaseKeysJson(keys));
    return CReleaseKeys::load(dir.path() + "keys.json");
  }
  // Always checks as APP_GAME at kNow against the fixture's serial store and throws the facts
  // away. A null sig stands for a manifest that came without any signature document.
  RESULT_CODE check(const CReleaseKeys& keys, const std::string& body, const std::string* sig,
                    std::string* reason) {
    SSignedManifestFacts facts;
    return checkSignedManifest(keys, UPDATE::APP_GAME, body, sig, kNow, serials, &facts, reason);
  }

  ZibTest::ScopedTempDir dir;
  // Declared after dir because members are built in declaration order and dir.path() must already
  // exist here.
  CReleaseSerials serials{dir.path() + "storage/release_serials.json"};
  SSigner a, b;
};

// An absent key file is reported as not present, while a file whose only key cannot be parsed is
// present with no keys. A correctly signed manifest is then refused as signed by an unknown key
// rather than passing unchecked.
TEST_F(ReleaseTrustTest, KeyFileAbsentMeansUncheckedAndBrokenMeansNothingTrusted) {
  EXPECT_FALSE(CReleaseKeys::load(dir.path() + "none.json").present());
  ZibTest::writeText(dir.path() + "broken.json", R"({"keys": [{"ed25519": "short"}]})");
  const CReleaseKeys broken = CReleaseKeys::load(dir.path() + "broken.json");
  EXPECT_TRUE(broken.present());
  EXPECT_TRUE(broken.keys().empty());
  const std::string body = _manifest(1, "2030-01-01T00:00:00Z");
  const std::string sig = a.sigDoc(body);
  std::string reason;
  EXPECT_EQ(check(broken, body, &sig, &reason), FAIL_TO_LOAD_REMOTE_VERSION);
  EXPECT_EQ(reason, "unknown key");
}

// With serial 5 already accepted, the good manifest passes everything, so each case breaks exactly
// one rule. A serial given as a string counts as missing, an unparsable expiry as none, an expiry
// equal to kNow as expired, and serial 4 below the stored 5 as rollback.
TEST_F(ReleaseTrustTest, RefusedManifests) {
  const CReleaseKeys keys = keysFor({a.pub()});
  ASSERT_TRUE(serials.accept(UPDATE::APP_GAME, 5));
  const std::string good = _manifest(5, "2030-01-01T00:00:00Z");
  const struct {
    std::string body;
    std::string sig;
    bool noSig;
    const char* reason;
  } cases[] = {
      {good, "", true, "missing signature"},
      {good, "not json", false, "malformed signature"},
      {good, b.sigDoc(good), false, "unknown key"},
      {good + " ", a.sigDoc(good), false, "bad signature"},
      {"[1]", a.sigDoc("[1]"), false, "malformed manifest"},
      {R"({"update": {"name": "app_game", "expires": "2030-01-01T00:00:00Z"}})", "", false,
       "no serial"},
      {R"({"update": {"name": "app_game", "serial": "7", "expires": "2030-01-01T00:00:00Z"}})", "",
       false, "no serial"},
      {R"({"update": {"name": "app_game", "serial": 7}})", "", false, "no expiry"},
      {_manifest(7, "next year"), "", false, "no expiry"},
      {_manifest(7, "2027-01-15T08:00:00Z"), "", false, "expired"},  // kNow is 08:00:00
      {_manifest(4, "2030-01-01T00:00:00Z"), "", false, "rollback"},
  };
  // An empty sig field means key a, which is listed, signs the case's own body, so the signature
  // passes and the manifest's fields are reached. noSig passes a null pointer rather than an empty
  // document.
  for (const auto& c : cases) {
    const std::string sig = c.sig.empty() ? a.sigDoc(c.body) : c.sig;
    std::string reason;
    EXPECT_EQ(check(keys, c.body, c.noSig ? nullptr : &sig, &reason), FAIL_TO_LOAD_REMOTE_VERSION)
        << c.reason;
    EXPECT_EQ(reason, c.reason);
  }
}

// Both serial 5 (equal to the stored one) and 6 pass, signed by b, the second listed key. An
// expiry one second after kNow passes and comes back in facts as kNow + 1, so expires is parsed to
// the same epoch seconds as now.
TEST_F(ReleaseTrustTest, AcceptsTheSameOrAHigherSerialSignedByAnyListedKey) {
  const CReleaseKeys keys = keysFor({a.pub(), b.pub()});
  ASSERT_TRUE(serials.accept(UPDATE::APP_GAME, 5));
  for (int64_t serial : {5, 6}) {
    const std::string body = _manifest(serial, "2027-01-15T08:00:01Z");
    const std::string sig = b.sigDoc(body);
    SSignedManifestFacts facts;
    std::string reason;
    EXPECT_EQ(
        checkSignedManifest(keys, UPDATE::APP_GAME, body, &sig, kNow, serials, &facts, &reason),
        SUCCESS)
        << reason;
    EXPECT_EQ(facts.serial, serial);
    EXPECT_EQ(facts.expires, kNow + 1);
  }
  // serials are per component
  const std::string loader = _manifest(1, "2030-01-01T00:00:00Z", "app_loader");
  const std::string sig = a.sigDoc(loader);
  SSignedManifestFacts facts;
  std::string reason;
  EXPECT_EQ(
      checkSignedManifest(keys, UPDATE::APP_LOADER, loader, &sig, kNow, serials, &facts, &reason),
      SUCCESS);
}

// highest gives -1 for a component with nothing stored. accept still returns true for a lower
// serial but keeps 9, and a second store opened on the same file reads 9, so accepted serials
// reach the file.
TEST_F(ReleaseTrustTest, SerialStoreKeepsTheHighestAcrossRestartsAndThreads) {
  EXPECT_EQ(serials.highest(UPDATE::LAUNCHER), -1);
  ASSERT_TRUE(serials.accept(UPDATE::LAUNCHER, 9));
  ASSERT_TRUE(serials.accept(UPDATE::LAUNCHER, 3));  // lower: kept as it was
  EXPECT_EQ(CReleaseSerials(dir.path() + "storage/release_serials.json").highest(UPDATE::LAUNCHER),
            9);
  // Three threads each accept 1 to 40 for their own component through the one store. Every call
  // must succeed and every component must end at 40, so concurrent writes to the shared file must
  // not lose each other's entries, and no .new file may remain.
  std::vector<std::thread> threads;
  for (UPDATE u : {UPDATE::LAUNCHER, UPDATE::APP_LOADER, UPDATE::APP_GAME})
    threads.emplace_back([this, u] {
      for (int64_t s = 1; s <= 40; ++s) EXPECT_TRUE(serials.accept(u, s));
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(serials.highest(UPDATE::LAUNCHER), 40);
  EXPECT_EQ(serials.highest(UPDATE::APP_LOADER), 40);
  EXPECT_EQ(serials.highest(UPDATE::APP_GAME), 40);
  EXPECT_FALSE(ZibTest::pathExists(dir.path() + "storage/release_serials.json.new"));
}

TEST_F(ReleaseTrustTest, UnreadableStoreCountsAsEmptyAndUnwritableOneKeepsItsValue) {
  // A store file that cannot be parsed reads as empty (-1), and the next accept replaces it.
  ZibTest::writeText(dir.path() + "storage/release_serials.json", "{garbage");
  EXPECT_EQ(serials.highest(UPDATE::APP_GAME), -1);
  ASSERT_TRUE(serials.accept(UPDATE::APP_GAME, 2));
  EXPECT_EQ(serials.highest(UPDATE::APP_GAME), 2);
  // a folder where the store's temporary file must go: no write gets through,
  // also for root, who ignores permission bits
  ZibTest::writeText(dir.path() + "storage/release_serials.json.new/blocker", "");
  EXPECT_FALSE(serials.accept(UPDATE::APP_GAME, 3));
  EXPECT_EQ(serials.highest(UPDATE::APP_GAME), 2);
}

}  // namespace
