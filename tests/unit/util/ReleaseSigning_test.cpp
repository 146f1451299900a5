// The signed-release formats: base64, Ed25519, key and signature documents,
// signature checks (with hostile documents first) and the UTC time texts.
#include "ReleaseSigning.h"

#include <gtest/gtest.h>

#include "Util_Crypto.h"
#include "Util_Ed25519.h"
#include "Util_Sha256.h"

namespace {

using namespace _Util;

// Encodes a byte string as base64, for building key and signature documents in the tests.
std::string _b64(const std::string& raw) {
  return encodeBase64(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
}

// Holds one freshly generated Ed25519 key. pub() builds its listed entry with the id that
// releaseKeyId derives from the public key. sigDoc wraps a single signature of body under that id
// into a signature document.
struct SSigner {
  CEd25519PrivateKey key = CEd25519PrivateKey::generate();
  SReleaseKey pub() const { return {releaseKeyId(key.publicKey()), key.publicKey()}; }
  std::string sigDoc(const std::string& body) const {
    return signatureDocumentJson({{pub().id, key.sign(body.data(), body.size())}});
  }
};

TEST(Base64Decode, RefusesWhatIsNotStrictBase64) {
  std::string out = "untouched";
  // Each text breaks one rule: a length that is not a multiple of four, too much padding, padding
  // before the end, whitespace, or the URL-safe '-' and '_'. On refusal the output must stay as it
  // was.
  for (const char* bad : {"A", "AB=", "A===", "AB=C", "AB C", "AB\nC", "AB-_", "=AAA", "A=AA"}) {
    EXPECT_FALSE(decodeBase64(bad, &out)) << bad;
    EXPECT_EQ(out, "untouched") << bad;
  }
}

TEST(Base64Decode, ReadsBackEveryLength) {
  std::string raw;
  // Lengths 0 to 69 cover every remainder modulo 3, so each padding form is read back. The cast of
  // n*37 wraps, which also puts bytes above 127 into the input.
  for (int n = 0; n < 70; ++n) {
    std::string back;
    ASSERT_TRUE(decodeBase64(_b64(raw), &back)) << n;
    EXPECT_EQ(back, raw) << n;
    raw += static_cast<char>(n * 37);
  }
}

TEST(Sha256, KnownDigestAndHexRoundTrip) {
  const Sha256Digest d = sha256("abc", 3);
  EXPECT_EQ(toHex(d), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Digest back{};
  // Uppercase hex parses to the same digest. A 63-digit text is refused, and so is one that starts
  // with the non-hex 'g'.
  ASSERT_TRUE(
      parseSha256Hex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", &back));
  EXPECT_EQ(back, d);
  EXPECT_FALSE(parseSha256Hex(toHex(d).substr(1), &back));
  EXPECT_FALSE(parseSha256Hex("g" + toHex(d).substr(1), &back));
}

TEST(Ed25519, SignatureFailsForAnyOtherMessageKeyOrBytes) {
  SSigner a, b;
  const std::string msg = "the exact bytes served";
  const std::string sig = a.key.sign(msg.data(), msg.size());
  // Each check below changes one thing: the key, a trailing space in the message, one bit of the
  // signature, or a byte dropped from the signature or the key.
  ASSERT_EQ(sig.size(), kEd25519SignatureSize);
  EXPECT_TRUE(verifyEd25519(a.key.publicKey(), msg.data(), msg.size(), sig));
  EXPECT_FALSE(verifyEd25519(b.key.publicKey(), msg.data(), msg.size(), sig));
  const std::string other = "the exact bytes served ";
  EXPECT_FALSE(verifyEd25519(a.key.publicKey(), other.data(), other.size(), sig));
  std::string flipped = sig;
  flipped[10] ^= 1;
  EXPECT_FALSE(verifyEd25519(a.key.publicKey(), msg.data(), msg.size(), flipped));
  EXPECT_FALSE(verifyEd25519(a.key.publicKey(), msg.data(), msg.size(), sig.substr(1)));
  EXPECT_FALSE(verifyEd25519(a.key.publicKey().substr(1), msg.data(), msg.size(), sig));
}

TEST(Ed25519, PemRoundTripKeepsTheKey) {
  SSigner a;
  const CEd25519PrivateKey back = CEd25519PrivateKey::fromPem(a.key.toPem());
  ASSERT_TRUE(static_cast<bool>(back));
  EXPECT_EQ(back.publicKey(), a.key.publicKey());
  // A key that converts to false marks a failed parse.
  EXPECT_FALSE(static_cast<bool>(CEd25519PrivateKey::fromPem("not a pem")));
}

TEST(ReleaseKeys, RefusedDocuments) {
  SSigner a;
  const std::string good = _b64(a.key.publicKey());
  // Refused texts: empty text, a top level that is not an object, keys that are not an array, an
  // entry that is not an object, a key that decodes to 3 bytes, a non-string key, an id other than
  // the one computed from the key, and a non-string id.
  const std::string cases[] = {
      "",
      "[]",
      R"({"keys": {}})",
      R"({"keys": [1]})",
      R"({"keys": [{"ed25519": "AAAA"}]})",
      R"({"keys": [{"ed25519": 5}]})",
      R"({"keys": [{"id": "0000000000000000", "ed25519": ")" + good + R"("}]})",
      R"({"keys": [{"id": 7, "ed25519": ")" + good + R"("}]})",
  };
  for (const std::string& text : cases) {
    std::vector<SReleaseKey> keys{{"x", "y"}};
    std::string error;
    EXPECT_FALSE(parseReleaseKeys(text, &keys, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    // On refusal an error text is set and the vector keeps its one placeholder entry.
    EXPECT_EQ(keys.size(), 1u) << text;
  }
}

TEST(ReleaseKeys, WrittenDocumentReadsBack) {
  SSigner a, b;
  std::vector<SReleaseKey> keys;
  std::string error;
  ASSERT_TRUE(parseReleaseKeys(releaseKeysJson({a.pub(), b.pub()}), &keys, &error)) << error;
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1].id, b.pub().id);
  EXPECT_EQ(keys[1].publicKey, b.key.publicKey());
  // The id is the first 16 hex digits of the SHA-256 of the 32-byte public key.
  EXPECT_EQ(keys[0].id, toHex(sha256(a.key.publicKey().data(), 32)).substr(0, 16));
  // an entry without an id is accepted with the computed one
  ASSERT_TRUE(parseReleaseKeys(R"({"keys": [{"ed25519": ")" + _b64(a.key.publicKey()) + "\"}]}",
                               &keys, &error));
  EXPECT_EQ(keys[0].id, a.pub().id);
}

// Empty or non-JSON text, a non-array list, and an entry without sig or with a 3-byte sig are
// MALFORMED. An empty list or only unlisted key ids give UNKNOWN_KEY. A listed key that signed
// other bytes gives BAD_SIGNATURE.
TEST(ReleaseSignatureCheck, HostileSignatureDocuments) {
  SSigner a;
  const std::string body = R"({"update":{"name":"app_game"}})";
  const std::string sig64 = _b64(a.key.sign(body.data(), body.size()));
  const std::string id = a.pub().id;
  const struct {
    std::string doc;
    ESignatureCheck want;
  } cases[] = {
      {"", ESignatureCheck::MALFORMED},
      {"<html>404</html>", ESignatureCheck::MALFORMED},
      {R"({"signatures": {}})", ESignatureCheck::MALFORMED},
      {R"({"signatures": [{"keyid": ")" + id + R"("}]})", ESignatureCheck::MALFORMED},
      {R"({"signatures": [{"keyid": ")" + id + R"(", "sig": "AAAA"}]})",
       ESignatureCheck::MALFORMED},
      {R"({"signatures": []})", ESignatureCheck::UNKNOWN_KEY},
      {R"({"signatures": [{"keyid": "ffffffffffffffff", "sig": ")" + sig64 + R"("}]})",
       ESignatureCheck::UNKNOWN_KEY},
      {R"({"signatures": [{"keyid": ")" + id + R"(", "sig": ")" + _b64(a.key.sign("other", 5)) +
           R"("}]})",
       ESignatureCheck::BAD_SIGNATURE},
      // a wrong signature first does not hide a valid one after it
      {R"({"signatures": [{"keyid": ")" + id + R"(", "sig": ")" + _b64(a.key.sign("x", 1)) +
           R"("}, {"keyid": ")" + id + R"(", "sig": ")" + sig64 + R"("}]})",
       ESignatureCheck::VALID},
      {a.sigDoc(body), ESignatureCheck::VALID},
  };
  for (const auto& c : cases)
    EXPECT_EQ(checkReleaseSignature({a.pub()}, body, c.doc), c.want) << c.doc;
  // one byte more in the served body breaks it
  EXPECT_EQ(checkReleaseSignature({a.pub()}, body + "\n", a.sigDoc(body)),
            ESignatureCheck::BAD_SIGNATURE);
}

// kMaxReleaseSignatures caps the number of entries. A document over the cap is refused as a whole,
// even though its last entry is good, and parseSignatureDocument then leaves its output as it was.
TEST(ReleaseSignatureCheck, MoreThanTheCapIsMalformedEvenWithAGoodSignature) {
  SSigner a, b;
  const std::string body = "manifest";
  const SReleaseSignature good{a.pub().id, a.key.sign(body.data(), body.size())};
  const SReleaseSignature bad{a.pub().id, a.key.sign("other", 5)};
  const SReleaseSignature foreign{b.pub().id, b.key.sign(body.data(), body.size())};
  const struct {
    size_t entries;  // the good signature last, bad ones by the listed key before it
    ESignatureCheck want;
  } cases[] = {
      {kMaxReleaseSignatures + 1, ESignatureCheck::MALFORMED},
      {30001, ESignatureCheck::MALFORMED},
      {kMaxReleaseSignatures, ESignatureCheck::VALID},
      {1, ESignatureCheck::VALID},
  };
  for (const auto& c : cases) {
    // There are entries-1 bad signatures by the listed key and then the good one, so VALID depends
    // on reaching the last entry.
    std::vector<SReleaseSignature> list(c.entries - 1, bad);
    list.push_back(good);
    const std::string doc = signatureDocumentJson(list);
    EXPECT_EQ(checkReleaseSignature({a.pub()}, body, doc), c.want) << c.entries;
    std::vector<SReleaseSignature> parsed{foreign};
    EXPECT_EQ(parseSignatureDocument(doc, &parsed), c.want == ESignatureCheck::VALID) << c.entries;
    // On refusal the placeholder foreign entry is all that is left. On success the vector holds
    // every parsed entry.
    EXPECT_EQ(parsed.size(), c.want == ESignatureCheck::VALID ? c.entries : 1u) << c.entries;
  }
  // entries by keys nobody lists count as well
  std::vector<SReleaseSignature> list(kMaxReleaseSignatures, foreign);
  list.push_back(good);
  EXPECT_EQ(checkReleaseSignature({a.pub()}, body, signatureDocumentJson(list)),
            ESignatureCheck::MALFORMED);
}

// One listed key verifying is enough. If the signer's key is absent, or no keys are given at all,
// the answer is UNKNOWN_KEY rather than BAD_SIGNATURE.
TEST(ReleaseSignatureCheck, AnyListedKeyIsEnough) {
  SSigner a, b;
  const std::string body = "manifest";
  EXPECT_EQ(checkReleaseSignature({a.pub(), b.pub()}, body, b.sigDoc(body)),
            ESignatureCheck::VALID);
  EXPECT_EQ(checkReleaseSignature({a.pub()}, body, b.sigDoc(body)), ESignatureCheck::UNKNOWN_KEY);
  EXPECT_EQ(checkReleaseSignature({}, body, b.sigDoc(body)), ESignatureCheck::UNKNOWN_KEY);
}

TEST(UtcTime, ParsesOnlyTheOneForm) {
  int64_t t = 0;
  ASSERT_TRUE(parseUtcTime("1970-01-01T00:00:00Z", &t));
  EXPECT_EQ(t, 0);
  ASSERT_TRUE(parseUtcTime("2024-02-29T23:59:59Z", &t));
  EXPECT_EQ(t, 1709251199);
  EXPECT_EQ(formatUtcTime(1709251199), "2024-02-29T23:59:59Z");
  // Formatting and then parsing must give back the same seconds for several instants, 0 among
  // them.
  for (int64_t s : {int64_t{0}, int64_t{951782400}, int64_t{4102444799}, int64_t{1234567890}}) {
    ASSERT_TRUE(parseUtcTime(formatUtcTime(s), &t)) << s;
    EXPECT_EQ(t, s);
  }
  // Refused: a day 29 in a non-leap February, month 13, hour 24, a space instead of T, no Z, an
  // offset, a one-digit month, empty text, and day 0.
  for (const char* bad :
       {"2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z",
        "2024-01-01 00:00:00Z", "2024-01-01T00:00:00", "2024-01-01T00:00:00+01:00",
        "2024-1-01T00:00:00Z", "", "2024-01-00T00:00:00Z"})
    EXPECT_FALSE(parseUtcTime(bad, &t)) << bad;
}

}  // namespace
