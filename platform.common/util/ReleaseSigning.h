#pragma once
// The formats of signed releases, shared by the launcher and the publisher's
// tool.
//
// Trust anchor (the bundle's Contents/Resources/release_keys.json):
//   {"keys": [{"id": "1f2e3d4c5b6a7988", "ed25519": "<base64 of 32 raw bytes>"}]}
// A key id is the first 8 bytes of the SHA-256 of the raw public key, in hex.
//
// A trust anchor has no cap on its entries: it ships inside the launcher's own
// bundle, and a signature is checked only against the keys of its key id.
//
// Detached signature (served beside a manifest as <manifest URL>.sig):
//   {"signatures": [{"keyid": "1f2e3d4c5b6a7988", "sig": "<base64 of 64 raw bytes>"}]}
// Each signature covers the exact bytes of the manifest as served. One valid
// signature by a listed key is enough. A document with more than
// kMaxReleaseSignatures entries is malformed: it is refused before any
// signature in it is checked.
//
// Members a signed manifest adds to "update" (older launchers ignore them):
//   "serial"  integer from 0 to kMaxReleaseSerial that grows with every
//             publish of the component
//   "expires" UTC time, "YYYY-MM-DDTHH:MM:SSZ"
//   "channel" the channel the manifest is published to: kLiveChannel or the
//             NAME of <component>/<os>/NAME/manifest.json. A signed manifest
//             without it (written before channels were signed) counts as
//             kLiveChannel.
//   "sha256"  64 hex digits beside "size" in "full" and every "from" item
// The component is named by "name", which every manifest has and the launcher
// checks against the component it asked for, so it is signed as well.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace _Util {

// The most entries a detached signature document may hold. A publisher signs
// with one key, two while keys are rotated; the signature of the manifest
// being replaced rides along during a publish.
constexpr size_t kMaxReleaseSignatures = 16;

// The channel every launcher reads unless its URL configuration names another.
constexpr const char* kLiveChannel = "live";

// The highest serial a signed manifest may carry: 2^53, the largest integer
// every JSON reader keeps exact. A launcher refuses a higher one as malformed;
// zib-release never writes one.
constexpr int64_t kMaxReleaseSerial = int64_t{1} << 53;

// A launcher bundle's trust anchor, below the bundle folder, and the detached
// signature of its exact bytes that a launcher package carries when its keys
// change: a launcher that trusts keys takes a package whose anchor shares none
// of them only when that signature is by a key it trusts. zib-release writes
// it when the keys differ from those of the newest published launcher.
constexpr const char* kBundleReleaseKeys = "Contents/Resources/release_keys.json";
constexpr const char* kBundleReleaseKeysSignature = "Contents/Resources/release_keys.json.sig";

struct SReleaseKey {
  std::string id;         // 16 hex digits
  std::string publicKey;  // 32 raw bytes
};

struct SReleaseSignature {
  std::string keyId;
  std::string signature;  // 64 raw bytes
};

// 16 lower-case hex digits: the first 8 bytes of SHA-256(publicKey).
std::string releaseKeyId(const std::string& publicKey);

// Reads a trust anchor document. Every entry must be an object with an
// "ed25519" key of 32 bytes; its "id", when given, must be the key's id.
// False (with the reason in `error`) for a document that is not JSON, has no
// "keys" array, or holds an entry that breaks these rules; `keys` is then
// unchanged. An empty "keys" array is valid and trusts nothing.
[[nodiscard]] bool parseReleaseKeys(const std::string& text, std::vector<SReleaseKey>* keys,
                                    std::string* error);
// The document for `keys`, pretty-printed, with a final newline.
std::string releaseKeysJson(const std::vector<SReleaseKey>& keys);

// Reads a detached signature document: a "signatures" array of at most
// kMaxReleaseSignatures objects with a text "keyid" and a "sig" of 64 bytes in
// base64. False for anything else; `signatures` is then unchanged.
[[nodiscard]] bool parseSignatureDocument(const std::string& text,
                                          std::vector<SReleaseSignature>* signatures);
// The document for `signatures`, pretty-printed, with a final newline.
std::string signatureDocumentJson(const std::vector<SReleaseSignature>& signatures);

enum class ESignatureCheck {
  VALID,          // one signature by a listed key matches
  MALFORMED,      // the signature document cannot be read
  UNKNOWN_KEY,    // no signature names a listed key
  BAD_SIGNATURE,  // signatures by listed keys, none of them matches the bytes
};
// "valid", "malformed signature", "unknown key", "bad signature".
const char* toString(ESignatureCheck check);

// Checks the signature document `signatureText` for the exact bytes `body`
// against the trusted `keys`. A document parseSignatureDocument refuses is
// MALFORMED without any signature being checked.
ESignatureCheck checkReleaseSignature(const std::vector<SReleaseKey>& keys, const std::string& body,
                                      const std::string& signatureText);

// "YYYY-MM-DDTHH:MM:SSZ" <-> seconds since 1970 (UTC). Parsing accepts only
// that form, with a valid date and time; false otherwise.
[[nodiscard]] bool parseUtcTime(const std::string& text, int64_t* seconds);
std::string formatUtcTime(int64_t seconds);

}  // namespace _Util
