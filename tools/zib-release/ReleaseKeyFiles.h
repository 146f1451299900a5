// The publisher's signing keys on disk: the private key file that
// 'zib-release keygen' writes (PKCS#8 PEM, owner-only) and the public keys
// that go into a launcher bundle's release_keys.json.
#pragma once

#include <string>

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

}  // namespace ZibRelease
