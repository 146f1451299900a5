/*
 * Computes file hashes, chooses the next manifest serial, judges expiry, and builds the signature
 * document and its path for a signed publish.
 */
#include "ManifestSigning.h"

#include <stdio.h>

#include <memory>
#include <vector>

#include "util/ReleaseSigning.h"
#include "util/Util_Json.h"
#include "util/Util_Sha256.h"

namespace ZibRelease {

bool sha256OfFile(const std::string& path, std::string* hex, std::string* error) {
  std::unique_ptr<FILE, int (*)(FILE*)> in(fopen(path.c_str(), "rb"), fclose);
  if (!in) {
    *error = "cannot open '" + path + "'";
    return false;
  }
  _Util::CSha256 hash;
  // Reads in 1 MiB pieces, so large packages are hashed without being loaded whole.
  std::vector<unsigned char> piece(1 << 20);
  size_t got;
  while ((got = fread(piece.data(), 1, piece.size(), in.get())) > 0) hash.update(piece.data(), got);
  // fread answering 0 ends the loop both at end of file and on an error, so ferror is what tells
  // the two apart.
  if (ferror(in.get()) || !hash.ok()) {
    *error = "cannot read '" + path + "'";
    return false;
  }
  *hex = _Util::toHex(hash.finish());
  return true;
}

bool nextSerial(int64_t published, int64_t wanted, bool allowJump, int64_t* serial,
                std::string* error) {
  const std::string max = std::to_string(_Util::kMaxReleaseSerial);
  // This check applies only when no serial was asked for; an asked-for serial goes through the
  // range checks below instead.
  if (wanted < 0 && published >= _Util::kMaxReleaseSerial) {
    *error = "no serial is left: a published manifest has the largest one, " +
             std::to_string(published) + " (launchers refuse a lower serial as a rollback)";
    return false;
  }
  if (wanted < 0) {
    *serial = published < 0 ? 1 : published + 1;
    return true;
  }
  if (wanted > _Util::kMaxReleaseSerial) {
    *error = "--serial " + std::to_string(wanted) + " is above " + max +
             " (2^53), the largest serial launchers accept";
    return false;
  }
  // A repeat is refused too: wanted 42 over a published 42 fails.
  if (wanted <= published) {
    *error = "--serial " + std::to_string(wanted) + " does not grow: the published manifest has " +
             std::to_string(published) + " (launchers refuse a lower serial as a rollback)";
    return false;
  }
  // With nothing published, the jump counts from 0: without allowJump, --serial 1200 exceeds
  // kMaxSerialJump (1000), while 1000 passes.
  const int64_t floor = published < 0 ? 0 : published;
  if (!allowJump && wanted - floor > kMaxSerialJump) {
    *error = "--serial " + std::to_string(wanted) + " is more than " +
             std::to_string(kMaxSerialJump) + " above the highest published serial " +
             std::to_string(floor) +
             ": every later release must then be higher (leave --serial out to take the next "
             "one, or add --force if the jump is meant)";
    return false;
  }
  *serial = wanted;
  return true;
}

bool expiresSoon(int64_t expiresAt, int64_t now) {
  // 14 days is 1209600 seconds. A manifest expiring 13 days from now counts as soon, and so does
  // one already expired, where the difference is negative.
  return expiresAt - now < kExpiryWarningDays * 86400;
}

bool signatureFor(const _Util::CEd25519PrivateKey& key, const std::string& manifestText,
                  std::string* document, std::string* error) {
  const std::string raw = key.publicKey();
  const std::string signature = key.sign(manifestText.data(), manifestText.size());
  // An empty public key or an empty signature is taken as a signing failure.
  if (raw.empty() || signature.empty()) {
    *error = "cannot sign the manifest";
    return false;
  }
  *document = _Util::signatureDocumentJson({{_Util::releaseKeyId(raw), signature}});
  return true;
}

std::string signaturePath(const std::string& manifestPath) { return manifestPath + ".sig"; }

}  // namespace ZibRelease
