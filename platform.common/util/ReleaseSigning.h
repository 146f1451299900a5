#pragma once
// The formats of signed releases, shared by the launcher and the publisher's
// tool.
//
// Trust anchor (the bundle's Contents/Resources/release_keys.json):
//   {"keys": [{"id": "1f2e3d4c5b6a7988", "ed25519": "<base64 of 32 raw bytes>"}]}
// A key id is the first 8 bytes of the SHA-256 of the raw public key, in hex.
//
// Detached signature (served beside a manifest as <manifest URL>.sig):
//   {"signatures": [{"keyid": "1f2e3d4c5b6a7988", "sig": "<base64 of 64 raw bytes>"}]}
// Each signature covers the exact bytes of the manifest as served. One valid
// signature by a listed key is enough.
//
// Members a signed manifest adds to "update" (older launchers ignore them):
//   "serial"  integer that grows with every publish of the component
//   "expires" UTC time, "YYYY-MM-DDTHH:MM:SSZ"
//   "sha256"  64 hex digits beside "size" in "full" and every "from" item

#include <cstdint>
#include <string>
#include <vector>

namespace _Util {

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

// Reads a detached signature document: a "signatures" array of objects with a
// text "keyid" and a "sig" of 64 bytes in base64. False for anything else.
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
// against the trusted `keys`.
ESignatureCheck checkReleaseSignature(const std::vector<SReleaseKey>& keys, const std::string& body,
                                      const std::string& signatureText);

// "YYYY-MM-DDTHH:MM:SSZ" <-> seconds since 1970 (UTC). Parsing accepts only
// that form, with a valid date and time; false otherwise.
[[nodiscard]] bool parseUtcTime(const std::string& text, int64_t* seconds);
std::string formatUtcTime(int64_t seconds);

}  // namespace _Util
