// What a signed publish adds to a manifest: the SHA-256 of every item, a
// serial that grows with every publish of the component, an expiry time, the
// channel it is published to, and the detached signature written beside the
// manifest as manifest.json.sig.
#pragma once

#include <cstdint>
#include <string>

#include "util/Util_Ed25519.h"

namespace ZibRelease {

// 64 lower-case hex digits of the SHA-256 of the file's bytes.
bool sha256OfFile(const std::string& path, std::string* hex, std::string* error);

// The serial of the next publish: `wanted` (when not negative) must be greater
// than `published`; without it, one more than `published` (1 for the first).
// False with the reason in `error` when no such serial exists (`published` is
// INT64_MAX): a signed publish must then fail, never go out without a serial.
[[nodiscard]] bool nextSerial(int64_t published, int64_t wanted, int64_t* serial,
                              std::string* error);

// The signature document (manifest.json.sig) of the exact bytes `manifestText`.
bool signatureFor(const _Util::CEd25519PrivateKey& key, const std::string& manifestText,
                  std::string* document, std::string* error);

// The detached signature's path for a manifest path.
std::string signaturePath(const std::string& manifestPath);

}  // namespace ZibRelease
