// Manifest loads of a bundle with and without release keys, from a real
// nginx with two base URLs (A = /a, B = /b): without keys no signature is
// asked for; with keys each bad copy at A (among them another channel's
// manifest) is refused with its reason and B's good copy loads, and a refused
// walk leaves the accepted serial alone.
#include <gtest/gtest.h>

#include "../net/NetTestSupport.h"
#include "Nginx.h"
#include "PathResolver.h"
#include "ReleaseTrust.h"
#include "TestBundle.h"
#include "TestHost.h"
#include "URLConfig.h"
#include "UpdateInfo.h"
#include "util/Util_Ed25519.h"

namespace {

using namespace Launcher;
using ZibTest::Nginx;

// The live request path for the game; rows also use it to reach A's signature file.
constexpr const char* kPath = "/app_game/linux/manifest.json";

class SignedManifestTest : public ::testing::Test {
 protected:
  // Names kPath as the request path and lists A before B, so each load tries A first and falls to
  // B.
  void SetUp() override {
    if (!Nginx::available()) GTEST_SKIP() << "nginx is not installed";
    ZibTest::NetCapture::get().clear();
    ASSERT_TRUE(nginx.start()) << nginx.errorLog();
    ASSERT_TRUE(requestAt(kPath));
    urls.add(nginx.url("/a"), false);
    urls.add(nginx.url("/b"), false);
  }

  // The URL configuration names `path` as the game's manifest request path.
  bool requestAt(const std::string& path) {
    // requestPath is kept so serve writes under the path the launcher will ask for; load's result
    // tells whether the configuration was taken.
    requestPath = path;
    return URLConfig::load(std::string(R"({"urls":{"vesko":"http://127.0.0.1:1/"},
        "updates":{"app_game":")") +
                           path + R"("}})");
  }

  // `channel` empty: no "channel" member (a manifest signed by an earlier release)
  std::string manifest(int64_t serial, const char* expires = "2100-01-01T00:00:00Z",
                       const std::string& channel = "") {
    // The version is "1." plus the serial, so the loaded version shows which copy was taken:
    // serial 5 gives "1.5".
    return std::string(R"({"update":{"name":"app_game","version":"1.)") + std::to_string(serial) +
           R"(","serial":)" + std::to_string(serial) + R"(,"expires":")" + expires + "\"" +
           (channel.empty() ? "" : R"(,"channel":")" + channel + "\"") + "}}";
  }
  // A null sig writes no ".sig" file and leaves whatever an earlier call put there.
  void serve(const char* base, const std::string& body, const std::string* sig) {
    ZibTest::writeText(nginx.root() + base + requestPath, body);
    if (sig != nullptr) ZibTest::writeText(nginx.root() + base + requestPath + ".sig", *sig);
  }
  // A signature document with one entry over body's exact bytes.
  std::string sign(const _Util::CEd25519PrivateKey& key, const std::string& body) {
    return _Util::signatureDocumentJson(
        {{_Util::releaseKeyId(key.publicKey()), key.sign(body.data(), body.size())}});
  }
  // Trusts key by writing the bundle's release_keys.json; a bundle without this call has no key
  // file.
  void trust(const _Util::CEd25519PrivateKey& key) {
    ZibTest::writeText(
        bundle.resources() + "release_keys.json",
        _Util::releaseKeysJson({{_Util::releaseKeyId(key.publicKey()), key.publicKey()}}));
  }
  // The reasons of the "loadRemote.untrusted" records, in the order the copies were refused.
  std::vector<std::string> reasons() {
    std::vector<std::string> out;
    for (const auto& r : ZibTest::NetCapture::get().records("loadRemote.untrusted"))
      out.push_back(ZibTest::payloadString(r, "reason"));
    return out;
  }

  ZibTest::TestBundle bundle;
  ZibTest::TestHost host;
  Nginx nginx;
  std::string requestPath;
  URLConfig::URLs urls;
  _Util::CEd25519PrivateKey key = _Util::CEd25519PrivateKey::generate();
  _Util::CEd25519PrivateKey stranger = _Util::CEd25519PrivateKey::generate();
};

// Without keys exactly one request is made, for the manifest at A. There is no ".sig" fetch, and
// no serial store is written.
TEST_F(SignedManifestTest, WithoutKeysNoSignatureIsRequested) {
  serve("a", manifest(3), nullptr);
  CUpdateINFO info;
  ASSERT_EQ(SUCCESS, info.loadRemote(ZibTest::updateEnv(), urls, UPDATE::APP_GAME));
  EXPECT_EQ("1.3", info.version);
  const auto log = nginx.waitForAccessLog(1);
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ(0u, log[0].find("GET /a/app_game/linux/manifest.json 200"));
  EXPECT_FALSE(ZibTest::pathExists(PathResolver::LauncherStoragePath() + "release_serials.json"));
}

TEST_F(SignedManifestTest, EachBadCopyAtTheFirstBaseUrlFallsToTheGoodOne) {
  trust(key);
  const std::string good = manifest(5);
  const std::string goodSig = sign(key, good);
  serve("b", good, &goodSig);
  // The bundle's store starts at 4, so old (3) is a rollback and good (5) lies above it.
  CReleaseSerials serials = CReleaseSerials::ofBundle();
  ASSERT_TRUE(serials.accept(UPDATE::APP_GAME, 4));
  const std::string old = manifest(3), oldSig = sign(key, old);
  const std::string expired = manifest(6, "2020-01-01T00:00:00Z"), expiredSig = sign(key, expired);
  const std::string foreignSig = sign(stranger, good), junk = "{\"signatures\": 7}";
  const struct {
    std::string body;
    const std::string* sig;
    const char* reason;
  } cases[] = {
      {good, nullptr, "missing signature"}, {good, &junk, "malformed signature"},
      {good, &foreignSig, "unknown key"},   {good + " ", &goodSig, "bad signature"},
      {old, &oldSig, "rollback"},           {expired, &expiredSig, "expired"},
  };
  for (const auto& c : cases) {
    ZibTest::NetCapture::get().clear();
    // A's signature file is emptied before each row, so a row without a signature does not reuse
    // the previous row's. An empty file is reported as "missing signature".
    ZibTest::writeText(nginx.root() + "a" + kPath + ".sig", "");
    serve("a", c.body, c.sig);
    CUpdateINFO info;
    ASSERT_EQ(SUCCESS, info.loadRemote(ZibTest::updateEnv(), urls, UPDATE::APP_GAME)) << c.reason;
    EXPECT_EQ("1.5", info.version) << c.reason;
    // Exactly one refusal per load: A's copy, with the row's reason, before B's good copy loads.
    EXPECT_EQ(std::vector<std::string>{c.reason}, reasons());
  }
  // The successful loads raised the bundle's store from 4 to 5, B's serial.
  EXPECT_EQ(5, serials.highest(UPDATE::APP_GAME));
}

// Both bases are bad: the load fails, the reasons come in base order, and the store stays at -1.
TEST_F(SignedManifestTest, EveryBaseUrlBadFailsAndKeepsTheSerial) {
  trust(key);
  const std::string expired = manifest(9, "2020-01-01T00:00:00Z"), sig = sign(key, expired);
  serve("a", expired, &sig);
  serve("b", manifest(9), nullptr);
  CUpdateINFO info;
  EXPECT_EQ(FAIL_TO_LOAD_REMOTE_VERSION,
            info.loadRemote(ZibTest::updateEnv(), urls, UPDATE::APP_GAME));
  EXPECT_EQ((std::vector<std::string>{"expired", "missing signature"}), reasons());
  EXPECT_EQ(-1, CReleaseSerials::ofBundle().highest(UPDATE::APP_GAME));
}

TEST_F(SignedManifestTest, AnotherChannelsManifestAtTheFirstBaseUrlFallsToTheGoodOne) {
  trust(key);
  const struct {
    const char* path;
    std::string atA;  // the channel of A's manifest, empty for none
    std::string atB;
    const char* reason;
  } cases[] = {
      {"/app_game/linux/manifest.json", "beta", "live", "channel 'beta', asked for 'live'"},
      {"/app_game/linux/beta/manifest.json", "live", "beta", "channel 'live', asked for 'beta'"},
      {"/app_game/linux/beta/manifest.json", "", "beta", "no channel, asked for 'beta'"},
      {"/app_game/linux/manifest.json", "qa", "", "channel 'qa', asked for 'live'"},
  };
  // Serials grow by ten per row (10, 20, 30, 40), so each row's good copy lies above the one
  // accepted in the row before and is not a rollback; A's copy is one higher still.
  int64_t serial = 10;
  for (const auto& c : cases) {
    ZibTest::NetCapture::get().clear();
    ASSERT_TRUE(requestAt(c.path));
    // A's copy has the higher serial: taking it would refuse B's from then on
    const std::string good = manifest(serial, "2100-01-01T00:00:00Z", c.atB);
    const std::string other = manifest(serial + 1, "2100-01-01T00:00:00Z", c.atA);
    const std::string goodSig = sign(key, good), otherSig = sign(key, other);
    serve("a", other, &otherSig);
    serve("b", good, &goodSig);
    CUpdateINFO info;
    ASSERT_EQ(SUCCESS, info.loadRemote(ZibTest::updateEnv(), urls, UPDATE::APP_GAME)) << c.reason;
    EXPECT_EQ("1." + std::to_string(serial), info.version) << c.reason;
    EXPECT_EQ(std::vector<std::string>{c.reason}, reasons());
    // The store takes B's serial, not A's higher refused one: the first row stores 10, not 11.
    EXPECT_EQ(serial, CReleaseSerials::ofBundle().highest(UPDATE::APP_GAME)) << c.reason;
    serial += 10;
  }
}

}  // namespace
