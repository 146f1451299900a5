// The launcher's gate for signed manifests: the bundle's key file, the store
// of accepted serials (rollback survives restarts, parallel prefetchers, the
// largest serial) and the checks one downloaded manifest must pass, among
// them the channel its request path asks for.
#include "ReleaseTrust.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "ManifestAdmission.h"
#include "TestDirs.h"
#include "TestHost.h"
#include "util/Util_Crypto.h"
#include "util/Util_Ed25519.h"

namespace {

using namespace Launcher;

// Every check below runs at this time: an expiry of 2027-01-15T08:00:00Z equals it and is refused
// as "expired", while 08:00:01Z is admitted and reported back as kNow + 1, so an expiry must lie
// strictly after the check time.
constexpr int64_t kNow = 1800000000;  // 2027-01-15

// Each signer generates its own Ed25519 key, so a and b never share a key id. In RefusedManifests
// b is a key missing from the key file; elsewhere it is a second listed key.
struct SSigner {
  _Util::CEd25519PrivateKey key = _Util::CEd25519PrivateKey::generate();
  // The id is derived from the public key with releaseKeyId, the same way keysFor writes the key
  // file, so a signature made here names an id that the loaded key list can match.
  _Util::SReleaseKey pub() const { return {_Util::releaseKeyId(key.publicKey()), key.publicKey()}; }
  // The signature covers exactly the bytes of body, so appending even one space to a manifest
  // after signing turns it into a "bad signature" rather than an "unknown key".
  std::string sigDoc(const std::string& body) const {
    return _Util::signatureDocumentJson({{pub().id, key.sign(body.data(), body.size())}});
  }
};

// The largest serial a launcher admits (2^53).
constexpr int64_t kLargest = _Util::kMaxReleaseSerial;

// `channelMember` is the JSON of the "channel" member's value, empty for none.
std::string _manifest(int64_t serial, const std::string& expires, const char* name = "app_game",
                      const std::string& channelMember = "") {
  // The manifest is built by plain concatenation so that tests can place values the launcher must
  // refuse. The serial goes in unquoted as a JSON integer and expires as a string; channelMember
  // goes in verbatim, so it may be 7 or null. For example, _manifest(5, "2030-01-01T00:00:00Z")
  // has name app_game, serial 5 and no "channel" member.
  return std::string(R"({"update": {"name": ")") + name + R"(", "version": "1", "serial": )" +
         std::to_string(serial) + R"(, "expires": ")" + expires + "\"" +
         (channelMember.empty() ? "" : R"(, "channel": )" + channelMember) +
         R"(, "full": {"file": "f.zip", "size": 3, "sha256": "00"}}})";
}

// Each test gets a fresh temporary folder, an empty serial store inside it and two newly generated
// keys.
class ReleaseTrustTest : public ::testing::Test {
 protected:
  // The keys go through a real file and CReleaseKeys::load, so each test exercises the same
  // parsing the launcher applies to the bundle's key file.
  CReleaseKeys keysFor(const std::vector<_Util::SReleaseKey>& keys) {
    ZibTest::writeText(dir.path() + "keys.json", _Util::releaseKeysJson(keys));
    return CReleaseKeys::load(dir.path() + "keys.json");
  }
  // Checks body for APP_GAME at kNow against the fixture's store. The facts are discarded; tests
  // that need them call checkSignedManifest directly.
  RESULT_CODE check(const CReleaseKeys& keys, const std::string& body, const std::string* sig,
                    std::string* reason, const std::string& channel = _Util::kLiveChannel) {
    SSignedManifestFacts facts;
    return checkSignedManifest(keys, UPDATE::APP_GAME, channel, body, sig, kNow, serials, &facts,
                               reason);
  }

  // Must stay declared before serials: members are built in declaration order, and serials takes
  // its path from dir.path(), so swapping the two would read the path of a folder not yet made.
  ZibTest::ScopedTempDir dir;
  CReleaseSerials serials{dir.path() + "storage/release_serials.json"};
  SSigner a, b;
};

// An absent key file is not present and nothing is checked. A file that exists but yields no
// usable key is present with an empty list, so every signature, even a correct one, names an
// unknown key.
TEST_F(ReleaseTrustTest, KeyFileAbsentMeansUncheckedAndBrokenMeansNothingTrusted) {
  EXPECT_FALSE(CReleaseKeys::load(dir.path() + "none.json").present());
  // The single entry holds no key the loader can use, so the entry is dropped while the file still
  // counts as present.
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

// The store is first raised to 5, so serial 4 is a rollback while serials 5 and 7 pass that step;
// each row names the one reason the check must report.
TEST_F(ReleaseTrustTest, RefusedManifests) {
  const CReleaseKeys keys = keysFor({a.pub()});
  ASSERT_TRUE(serials.accept(UPDATE::APP_GAME, 5));
  const std::string good = _manifest(5, "2030-01-01T00:00:00Z");
  // An empty sig means "sign this body with a", so rows about manifest content carry a valid
  // signature and fail only on their content. noSig passes a null pointer, which is a different
  // case from a signature document that fails to parse.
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
  // A serial given as the string "7" reads as "no serial", like an absent one. An expiry that is
  // not a UTC timestamp, such as "next year", reads as "no expiry", like an absent one.
  for (const auto& c : cases) {
    const std::string sig = c.sig.empty() ? a.sigDoc(c.body) : c.sig;
    std::string reason;
    EXPECT_EQ(check(keys, c.body, c.noSig ? nullptr : &sig, &reason), FAIL_TO_LOAD_REMOTE_VERSION)
        << c.reason;
    EXPECT_EQ(reason, c.reason);
  }
}

// The store holds 5, and serials 5 (equal) and 6 (higher) are both admitted when signed by b, the
// second key in the file. So any listed key will do, and equality is not a rollback.
TEST_F(ReleaseTrustTest, AcceptsTheSameOrAHigherSerialSignedByAnyListedKey) {
  const CReleaseKeys keys = keysFor({a.pub(), b.pub()});
  ASSERT_TRUE(serials.accept(UPDATE::APP_GAME, 5));
  for (int64_t serial : {5, 6}) {
    const std::string body = _manifest(serial, "2027-01-15T08:00:01Z");
    const std::string sig = b.sigDoc(body);
    SSignedManifestFacts facts;
    std::string reason;
    EXPECT_EQ(checkSignedManifest(keys, UPDATE::APP_GAME, "live", body, &sig, kNow, serials, &facts,
                                  &reason),
              SUCCESS)
        << reason;
    // facts report what the check read: the serial as given and the expiry as epoch seconds, here
    // 08:00:01Z on kNow's day, one second past kNow.
    EXPECT_EQ(facts.serial, serial);
    EXPECT_EQ(facts.expires, kNow + 1);
  }
  // serials are per component
  const std::string loader = _manifest(1, "2030-01-01T00:00:00Z", "app_loader");
  const std::string sig = a.sigDoc(loader);
  SSignedManifestFacts facts;
  std::string reason;
  EXPECT_EQ(checkSignedManifest(keys, UPDATE::APP_LOADER, "live", loader, &sig, kNow, serials,
                                &facts, &reason),
            SUCCESS);
}

TEST_F(ReleaseTrustTest, SerialStoreKeepsTheHighestAcrossRestartsAndThreads) {
  // -1 marks a component that was never accepted, below any serial the check admits.
  EXPECT_EQ(serials.highest(UPDATE::LAUNCHER), -1);
  ASSERT_TRUE(serials.accept(UPDATE::LAUNCHER, 9));
  // accept reports success for a lower serial but leaves the stored 9 in place, so the stored
  // value only moves upward.
  ASSERT_TRUE(serials.accept(UPDATE::LAUNCHER, 3));  // lower: kept as it was
  // A second CReleaseSerials on the same file reads 9, so accept writes through to disk, not just
  // to memory.
  EXPECT_EQ(CReleaseSerials(dir.path() + "storage/release_serials.json").highest(UPDATE::LAUNCHER),
            9);
  // Three threads share the one store object, each raising a different component from 1 to 40.
  // Every accept must succeed and each component must end at 40, so no thread's write may drop
  // another component's value.
  std::vector<std::thread> threads;
  for (UPDATE u : {UPDATE::LAUNCHER, UPDATE::APP_LOADER, UPDATE::APP_GAME})
    threads.emplace_back([this, u] {
      for (int64_t s = 1; s <= 40; ++s) EXPECT_TRUE(serials.accept(u, s));
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(serials.highest(UPDATE::LAUNCHER), 40);
  EXPECT_EQ(serials.highest(UPDATE::APP_LOADER), 40);
  EXPECT_EQ(serials.highest(UPDATE::APP_GAME), 40);
  // After all those writes no ".new" file is left next to the store, so each write's temporary
  // file is gone once accept returns.
  EXPECT_FALSE(ZibTest::pathExists(dir.path() + "storage/release_serials.json.new"));
}

TEST_F(ReleaseTrustTest, UnreadableStoreCountsAsEmptyAndUnwritableOneKeepsItsValue) {
  // Unparseable content reads as an empty store (-1), and the next accept replaces it.
  ZibTest::writeText(dir.path() + "storage/release_serials.json", "{garbage");
  EXPECT_EQ(serials.highest(UPDATE::APP_GAME), -1);
  ASSERT_TRUE(serials.accept(UPDATE::APP_GAME, 2));
  EXPECT_EQ(serials.highest(UPDATE::APP_GAME), 2);
  // a folder where the store's temporary file must go: no write gets through,
  // also for root, who ignores permission bits
  ZibTest::writeText(dir.path() + "storage/release_serials.json.new/blocker", "");
  // With a folder at the temporary file's path the write fails, accept returns false and highest
  // still reports 2, so a failed write does not advance the serial that callers see.
  EXPECT_FALSE(serials.accept(UPDATE::APP_GAME, 3));
  EXPECT_EQ(serials.highest(UPDATE::APP_GAME), 2);
}

// The channel is the segment between the platform segment (here "linux") and a final
// "manifest.json". Query and fragment are cut, empty segments are skipped, a trailing slash is
// tolerated and leading segments such as "/cdn" are allowed. Any other shape, including another
// platform such as windows, yields "live".
TEST(RequestedChannel, ReadFromTheRequestPath) {
  const struct {
    const char* path;
    const char* channel;
  } cases[] = {
      {"/app_game/linux/manifest.json", "live"},
      {"/app_game/linux/beta/manifest.json", "beta"},
      {"/launcher/linux/qa-2/manifest.json?t=1700000000", "qa-2"},
      {"/launcher/linux/qa-2/manifest.json#top", "qa-2"},
      {"//app_game//linux//beta//manifest.json", "beta"},
      {"/cdn/app_game/linux/beta/manifest.json", "beta"},
      // a channel named like the platform still lies below it
      {"/app_game/linux/linux/manifest.json", "linux"},
      // any other shape asks for the live channel
      {"/app_game/linux/beta/other.json", "live"},
      {"/app_game/windows/beta/manifest.json", "live"},
      {"/updates/game.json", "live"},
      {"/manifest.json", "live"},
      {"manifest.json", "live"},
      {"", "live"},
      {"/app_game/linux/beta/manifest.json/", "beta"},
  };
  for (const auto& c : cases) EXPECT_EQ(requestedChannel(c.path, "linux"), c.channel) << c.path;
}

// The manifest's channel is compared exactly with the one asked for: "Beta" is not "beta", and an
// empty string is a channel named '' rather than no channel. A missing member passes only when
// live is asked for, and a channel that is not a string makes the manifest malformed.
TEST_F(ReleaseTrustTest, ASignedManifestServesTheChannelItNames) {
  const CReleaseKeys keys = keysFor({a.pub()});
  const std::string expires = "2030-01-01T00:00:00Z";
  const struct {
    std::string channelMember;  // JSON value, empty: no member (an earlier release)
    const char* askedFor;
    const char* reason;  // empty: admitted
  } cases[] = {
      {R"("live")", "live", ""},
      {R"("beta")", "beta", ""},
      {R"("beta")", "live", "channel 'beta', asked for 'live'"},
      {R"("live")", "beta", "channel 'live', asked for 'beta'"},
      {R"("Beta")", "beta", "channel 'Beta', asked for 'beta'"},
      {R"("")", "live", "channel '', asked for 'live'"},
      {"", "live", ""},
      {"", "beta", "no channel, asked for 'beta'"},
      {"7", "live", "malformed manifest"},
      {"null", "live", "malformed manifest"},
  };
  for (const auto& c : cases) {
    // Serial 3 against an empty store, so no row can fail as a rollback.
    const std::string body = _manifest(3, expires, "app_game", c.channelMember);
    const std::string sig = a.sigDoc(body);
    std::string reason;
    const std::string what = c.channelMember + " asked for " + c.askedFor;
    // An empty reason string marks a row that must be admitted.
    if (*c.reason == '\0') {
      EXPECT_EQ(check(keys, body, &sig, &reason, c.askedFor), SUCCESS) << what << ": " << reason;
    } else {
      EXPECT_EQ(check(keys, body, &sig, &reason, c.askedFor), FAIL_TO_LOAD_REMOTE_VERSION) << what;
      EXPECT_EQ(reason, c.reason) << what;
    }
  }
  // a refused channel leaves the serial store alone
  EXPECT_EQ(serials.highest(UPDATE::APP_GAME), -1);
}

// Without a key file the admission is not required, and check admits anything: another channel, a
// past expiry with a non-string channel, or text that is not JSON.
TEST_F(ReleaseTrustTest, WithoutAKeyFileTheChannelIsNotAsked) {
  CManifestAdmission admission(UPDATE::APP_GAME, "/app_game/linux/manifest.json",
                               CReleaseKeys::load(dir.path() + "none.json"), serials);
  ASSERT_FALSE(admission.required());
  for (const std::string& body :
       {_manifest(3, "2030-01-01T00:00:00Z", "app_game", R"("beta")"),
        _manifest(3, "2000-01-01T00:00:00Z", "app_game", "7"), std::string("not json")}) {
    // The third argument is the URL the body was fetched from.
    EXPECT_EQ(admission.check(ZibTest::updateEnv(), body,
                              "http://127.0.0.1:1/app_game/linux/manifest.json"),
              SUCCESS)
        << body;
    // accepted() is what a caller runs after taking a manifest; with no key file it writes
    // nothing, so the store file is never created.
    admission.accepted();
  }
  EXPECT_FALSE(ZibTest::pathExists(dir.path() + "storage/release_serials.json"));
}

TEST_F(ReleaseTrustTest, ASerialAbove2To53IsMalformedAndTheLargestIsComparedExactly) {
  const CReleaseKeys keys = keysFor({a.pub()});
  const std::string expires = "2030-01-01T00:00:00Z";
  std::string reason;
  // one past the largest, and below zero: no serial at all
  for (const char* serial :
       {"9223372036854775808", "18446744073709551615", "-1", "-9223372036854775808", "9.3e18"}) {
    const std::string body = R"({"update": {"name": "app_game", "serial": )" + std::string(serial) +
                             R"(, "expires": ")" + expires + R"("}})";
    const std::string sig = a.sigDoc(body);
    EXPECT_EQ(check(keys, body, &sig, &reason), FAIL_TO_LOAD_REMOTE_VERSION) << serial;
    EXPECT_EQ(reason, "no serial") << serial;
  }
  // above 2^53, up to the largest integer: well-formed JSON, but a serial that
  // leaves no room and that other JSON readers round
  for (const int64_t serial :
       {kLargest + 1, kLargest + 2, int64_t{1} << 62, std::numeric_limits<int64_t>::max()}) {
    const std::string body = _manifest(serial, expires), sig = a.sigDoc(body);
    EXPECT_EQ(check(keys, body, &sig, &reason), FAIL_TO_LOAD_REMOTE_VERSION) << serial;
    EXPECT_EQ(reason, "malformed manifest") << serial;
  }
  // None of the refused manifests touched the store.
  EXPECT_EQ(serials.highest(UPDATE::APP_GAME), -1);
  // the largest is taken and kept across restarts; the same serial again is
  // still admitted, one below it is a rollback
  const std::string largest = _manifest(kLargest, expires), largestSig = a.sigDoc(largest);
  SSignedManifestFacts facts;
  ASSERT_EQ(checkSignedManifest(keys, UPDATE::APP_GAME, "live", largest, &largestSig, kNow, serials,
                                &facts, &reason),
            SUCCESS)
      << reason;
  EXPECT_EQ(facts.serial, kLargest);
  // Stored, then read back by a fresh instance as kLargest, so the value passes through the file
  // without rounding.
  ASSERT_TRUE(serials.accept(UPDATE::APP_GAME, facts.serial));
  const CReleaseSerials reopened(dir.path() + "storage/release_serials.json");
  EXPECT_EQ(reopened.highest(UPDATE::APP_GAME), kLargest);
  // Admitting the same serial again shows that equality with the stored highest is allowed even at
  // the top of the range.
  EXPECT_EQ(check(keys, largest, &largestSig, &reason), SUCCESS) << reason;
  const std::string below = _manifest(kLargest - 1, expires), belowSig = a.sigDoc(below);
  // kLargest - 1 differs from the stored value by one and is still refused as a rollback, so the
  // comparison stays exact at this size.
  EXPECT_EQ(check(keys, below, &belowSig, &reason), FAIL_TO_LOAD_REMOTE_VERSION);
  EXPECT_EQ(reason, "rollback");
  // A lower accept succeeds but leaves kLargest in place.
  ASSERT_TRUE(serials.accept(UPDATE::APP_GAME, kLargest - 1));
  EXPECT_EQ(reopened.highest(UPDATE::APP_GAME), kLargest);
}

}  // namespace
