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

// How far a given serial may lie above the highest published one unless the
// publisher insists (--force): a serial once published is the floor of every
// later one, and launchers refuse anything lower as a rollback.
constexpr int64_t kMaxSerialJump = 1000;

// The serial of the next publish: `wanted` (when not negative) must be greater
// than `published`, at most _Util::kMaxReleaseSerial (launchers refuse a
// higher one) and, unless `allowJump`, at most kMaxSerialJump above
// `published` (above 0 on a CDN without one); without it, one more than
// `published` (1 for the first). False with the reason in `error` when no
// such serial exists (`published` is kMaxReleaseSerial or more): a signed
// publish must then fail, never go out without a serial.
[[nodiscard]] bool nextSerial(int64_t published, int64_t wanted, bool allowJump, int64_t* serial,
                              std::string* error);

// Whether a signed manifest expiring at `expiresAt` (seconds since 1970) is
// due for a new publish at `now`: it expires within kExpiryWarningDays or has.
constexpr int64_t kExpiryWarningDays = 14;
bool expiresSoon(int64_t expiresAt, int64_t now);

// The signature document (manifest.json.sig) of the exact bytes `manifestText`.
bool signatureFor(const _Util::CEd25519PrivateKey& key, const std::string& manifestText,
                  std::string* document, std::string* error);

// The detached signature's path for a manifest path.
std::string signaturePath(const std::string& manifestPath);

}  // namespace ZibRelease
