// The publisher's signing keys on disk: the private key file that
// 'zib-release keygen' writes (PKCS#8 PEM, owner-only) and the public keys
// that go into a launcher bundle's release_keys.json.
#pragma once

#include <string>
#include <vector>

#include "util/ReleaseSigning.h"
#include "util/Util_Ed25519.h"

namespace ZibRelease {

// Writes a fresh private key to `out` (mode 0600; refuses an existing path)
// and returns its public half.
bool generateKeyFile(const std::string& out, _Util::SReleaseKey* publicKey, std::string* error);

// Reads a private key file written by generateKeyFile. False with the reason
// in `error` for anything else, including a path that is not a regular file.
bool readPrivateKeyFile(const std::string& path, _Util::CEd25519PrivateKey* key,
                        std::string* error);

// A public key named on the command line: a private key file (its public
// half is taken) or the base64 text of the 32 raw public-key bytes.
bool readPublicKey(const std::string& fileOrBase64, _Util::SReleaseKey* key, std::string* error);

// The base64 text of a public key, as keygen prints it.
std::string publicKeyBase64(const _Util::SReleaseKey& key);

// The keys of the launcher folder `dir` (its _Util::kBundleReleaseKeys) and
// the file's exact bytes. `present` false (and true returned) when there is
// no such file; false with the reason in `error` when it cannot be read or is
// no key list.
bool readLauncherKeys(const std::string& dir, bool* present, std::vector<_Util::SReleaseKey>* keys,
                      std::string* text, std::string* error);

// The trusted keys of the launcher published before (see checkLauncherKeys).
struct SPublishedKeys {
  std::string version;                   // the published launcher's version
  std::vector<_Util::SReleaseKey> keys;  // its key file's keys
};

// Checks the launcher folder `dir` before a release signed with `key` (read
// from `keyFile`, named in the advice) is published: its key file must exist
// and list the signing key, so the launcher keeps checking signatures and
// accepts this release's manifests. When `previous` (null: no launcher with a
// key file was published) lists other keys than the file, `key` must be one
// of them, and the signature of the file's exact bytes by `key` is written
// beside it (_Util::kBundleReleaseKeysSignature, replacing one there):
// launchers of `previous` take the new keys on that signature. `signedKeys`
// tells whether it was written. False with the reason and the command that
// writes the key file in `error`; `dir` is then unchanged.
bool checkLauncherKeys(const std::string& dir, const std::string& keyFile,
                       const _Util::CEd25519PrivateKey& key, const SPublishedKeys* previous,
                       bool* signedKeys, std::string* error);

}  // namespace ZibRelease
