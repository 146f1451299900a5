// Trust never downgrades across a self-update: the key file of a new launcher
// bundle must share a key with the running launcher's or carry a signature by
// one of its keys; a launcher without keys takes any bundle.
#include "KeySuccession.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestDirs.h"
#include "util/Util_Ed25519.h"

namespace {

using namespace Launcher;
namespace fs = std::filesystem;

// Each SSigner holds a freshly generated key pair. pub() pairs the id derived from the public key
// with the key itself, and sigDoc signs exactly the given bytes in a document with one entry.
struct SSigner {
  _Util::CEd25519PrivateKey key = _Util::CEd25519PrivateKey::generate();
  _Util::SReleaseKey pub() const { return {_Util::releaseKeyId(key.publicKey()), key.publicKey()}; }
  std::string sigDoc(const std::string& body) const {
    return _Util::signatureDocumentJson({{pub().id, key.sign(body.data(), body.size())}});
  }
};

class KeySuccessionTest : public ::testing::Test {
 protected:
  CReleaseKeys trusting(const std::vector<_Util::SReleaseKey>& keys) {
    // Writes the list as the running launcher's key file and loads it back, the way the launcher
    // reads its own trust.
    ZibTest::writeText(dir.sub("current.json"), _Util::releaseKeysJson(keys));
    return CReleaseKeys::load(dir.sub("current.json"));
  }
  // A fresh bundle folder; `keys` null: no key file.
  std::string bundle(const std::string* keys, const std::string* signature = nullptr) {
    // The counter gives every call a new folder, so no case sees files left by another.
    // Contents/Resources is created even when no file is written.
    const std::string root = dir.sub("b" + std::to_string(++_bundles) + "/");
    fs::create_directories(root + "Contents/Resources");
    if (keys != nullptr) ZibTest::writeText(root + _Util::kBundleReleaseKeys, *keys);
    if (signature != nullptr)
      ZibTest::writeText(root + _Util::kBundleReleaseKeysSignature, *signature);
    return root;
  }

  ZibTest::ScopedTempDir dir;
  SSigner a, b, c;
  int _bundles = 0;
};

TEST_F(KeySuccessionTest, ABundleThatWouldLoseTheTrustIsRefused) {
  const CReleaseKeys current = trusting({a.pub()});
  const std::string onlyB = _Util::releaseKeysJson({b.pub()});
  const std::string onlyC = _Util::releaseKeysJson({c.pub()});
  const std::string none = _Util::releaseKeysJson({});
  // A signature by b itself, which the running launcher does not trust.
  const std::string bySelf = b.sigDoc(onlyB);
  // Made by the trusted key a, but over the bytes of onlyC, so it fails against the onlyB file.
  const std::string otherBytes = a.sigDoc(onlyC);
  const std::string garbage = "{\"signatures\": 3}";
  const std::string noneUnsigned;
  const std::string notJson = "not a key list";
  const struct {
    const char* what;
    const std::string* keys;
    const std::string* signature;
    const char* reason;
    // Fault paths point at the key file for missing, unreadable or non-sharing keys, and at the
    // signature file when only the signature check fails.
    const char* file;  // the path at fault, below the bundle
  } cases[] = {
      {"no key file", nullptr, nullptr, "no release keys", _Util::kBundleReleaseKeys},
      {"no key file, a signature", nullptr, &bySelf, "no release keys", _Util::kBundleReleaseKeys},
      {"an unreadable key file", &notJson, nullptr, "unreadable release keys",
       _Util::kBundleReleaseKeys},
      {"an empty key file", &noneUnsigned, nullptr, "unreadable release keys",
       _Util::kBundleReleaseKeys},
      {"foreign keys, unsigned", &onlyB, nullptr, "release keys share no trusted key",
       _Util::kBundleReleaseKeys},
      {"an empty key list, unsigned", &none, nullptr, "release keys share no trusted key",
       _Util::kBundleReleaseKeys},
      {"foreign keys signed by themselves", &onlyB, &bySelf,
       "release keys not signed by a trusted key (unknown key)",
       _Util::kBundleReleaseKeysSignature},
      {"foreign keys with the signature of other bytes", &onlyB, &otherBytes,
       "release keys not signed by a trusted key (bad signature)",
       _Util::kBundleReleaseKeysSignature},
      {"foreign keys with a malformed signature", &onlyB, &garbage,
       "release keys not signed by a trusted key (malformed signature)",
       _Util::kBundleReleaseKeysSignature},
  };
  for (const auto& t : cases) {
    const std::string root = bundle(t.keys, t.signature);
    SKeySuccessionFault fault;
    EXPECT_FALSE(keepsTrust(current, root, &fault)) << t.what;
    EXPECT_EQ(fault.reason, t.reason) << t.what;
    EXPECT_EQ(fault.path, root + t.file) << t.what;
  }
}

TEST_F(KeySuccessionTest, ALinkInThePlaceOfTheKeysOrTheirSignatureCountsAsNone) {
  const CReleaseKeys current = trusting({a.pub()});
  const std::string onlyB = _Util::releaseKeysJson({b.pub()});
  const std::string valid = a.sigDoc(onlyB);
  ZibTest::writeText(dir.sub("elsewhere.json"), _Util::releaseKeysJson({a.pub()}));
  ZibTest::writeText(dir.sub("elsewhere.sig"), valid);

  std::string root = bundle(nullptr);
  // The link's target holds the trusted key a, yet the bundle counts as having no key file, so
  // links are not followed.
  fs::create_symlink(dir.sub("elsewhere.json"), root + _Util::kBundleReleaseKeys);
  SKeySuccessionFault fault;
  EXPECT_FALSE(keepsTrust(current, root, &fault));
  EXPECT_EQ(fault.reason, "no release keys");

  root = bundle(&onlyB);
  // The linked signature is valid but ignored, so onlyB falls back to the shared-key rule and
  // fails it.
  fs::create_symlink(dir.sub("elsewhere.sig"), root + _Util::kBundleReleaseKeysSignature);
  EXPECT_FALSE(keepsTrust(current, root, &fault));
  EXPECT_EQ(fault.reason, "release keys share no trusted key");
}

TEST_F(KeySuccessionTest, ASharedKeyOrASignatureByATrustedKeyKeepsTheTrust) {
  const CReleaseKeys current = trusting({a.pub(), b.pub()});
  const std::string same = _Util::releaseKeysJson({a.pub(), b.pub()});
  const std::string rotated = _Util::releaseKeysJson({b.pub(), c.pub()});
  const std::string onlyC = _Util::releaseKeysJson({c.pub()});
  const std::string signedByA = a.sigDoc(onlyC);
  const std::string signedByB = b.sigDoc(onlyC);
  // One entry is by the untrusted c and one by the trusted b; the trusted entry alone is enough.
  const std::string bothSigned =
      _Util::signatureDocumentJson({{c.pub().id, c.key.sign(onlyC.data(), onlyC.size())},
                                    {b.pub().id, b.key.sign(onlyC.data(), onlyC.size())}});
  // Signed by c, which is not trusted, but rotated still shares b, so the bundle is accepted and
  // the signature is never needed.
  const std::string stale = c.sigDoc(rotated);
  const struct {
    const char* what;
    const std::string* keys;
    const std::string* signature;
  } cases[] = {
      {"the same keys", &same, nullptr},
      {"one key kept, one added", &rotated, nullptr},
      {"one key kept, an untrusted signature beside", &rotated, &stale},
      {"new keys signed by the first trusted key", &onlyC, &signedByA},
      {"new keys signed by the second trusted key", &onlyC, &signedByB},
      {"new keys signed by themselves and a trusted key", &onlyC, &bothSigned},
  };
  for (const auto& t : cases) {
    SKeySuccessionFault fault;
    EXPECT_TRUE(keepsTrust(current, bundle(t.keys, t.signature), &fault))
        << t.what << ": " << fault.reason;
  }
}

TEST_F(KeySuccessionTest, ALauncherWithoutKeysTakesAnyBundleAndABrokenAnchorNone) {
  // The file does not exist, which counts as a launcher without keys: any bundle is taken, even
  // one whose key file cannot be read.
  const CReleaseKeys absent = CReleaseKeys::load(dir.sub("none.json"));
  const std::string notJson = "not a key list";
  SKeySuccessionFault fault;
  EXPECT_TRUE(keepsTrust(absent, bundle(nullptr), &fault));
  EXPECT_TRUE(keepsTrust(absent, bundle(&notJson), &fault));

  // a key file the running launcher cannot read trusts nothing: nothing keeps it
  ZibTest::writeText(dir.sub("broken.json"), "{");
  const CReleaseKeys broken = CReleaseKeys::load(dir.sub("broken.json"));
  const std::string onlyA = _Util::releaseKeysJson({a.pub()});
  const std::string signature = a.sigDoc(onlyA);
  // A key file that is present but unreadable trusts no key, so even a valid signature by a is
  // reported as being by an unknown key.
  EXPECT_FALSE(keepsTrust(broken, bundle(&onlyA, &signature), &fault));
  EXPECT_EQ(fault.reason, "release keys not signed by a trusted key (unknown key)");
}

}  // namespace
