#include "ReleaseKeyFiles.h"

#include "FileErrors.h"
#include "util/Util_Crypto.h"
#include "util/Util_File.h"

namespace ZibRelease {

namespace {
constexpr size_t kMaxKeyFile = 64 * 1024;
}

bool generateKeyFile(const std::string& out, _Util::SReleaseKey* publicKey, std::string* error) {
  if (_Util::existsEntry(out)) {
    *error = "'" + out + "' exists; a key is never overwritten (choose another name)";
    return false;
  }
  const _Util::CEd25519PrivateKey key = _Util::CEd25519PrivateKey::generate();
  const std::string pem = key.toPem();
  const std::string raw = key.publicKey();
  if (!key || pem.empty() || raw.empty()) {
    *error = "cannot generate an Ed25519 key";
    return false;
  }
  if (!fileOk(_Util::writeNewPrivateFile(out, pem), "cannot create", out, error)) return false;
  *publicKey = {_Util::releaseKeyId(raw), raw};
  return true;
}

bool readPrivateKeyFile(const std::string& path, _Util::CEd25519PrivateKey* key,
                        std::string* error) {
  // a folder, a FIFO or a device in its place reads as nothing, without waiting
  const std::string pem = _Util::readAllFile<std::string>(path);
  if (pem.empty()) {
    *error = "cannot read '" + path + "': missing, empty or not a regular file";
    return false;
  }
  if (pem.size() > kMaxKeyFile) {
    *error = "'" + path + "' is too large for a key file";
    return false;
  }
  *key = _Util::CEd25519PrivateKey::fromPem(pem);
  if (!*key) {
    *error = "'" + path + "' is not an Ed25519 private key (PEM) as 'zib-release keygen' writes";
    return false;
  }
  return true;
}

bool readPublicKey(const std::string& fileOrBase64, _Util::SReleaseKey* key, std::string* error) {
  std::string raw;
  if (!_Util::existsEntry(fileOrBase64) && _Util::decodeBase64(fileOrBase64, &raw) &&
      raw.size() == _Util::kEd25519PublicKeySize) {
    *key = {_Util::releaseKeyId(raw), raw};
    return true;
  }
  _Util::CEd25519PrivateKey privateKey;
  if (!readPrivateKeyFile(fileOrBase64, &privateKey, error)) return false;
  raw = privateKey.publicKey();
  *key = {_Util::releaseKeyId(raw), raw};
  return true;
}

std::string publicKeyBase64(const _Util::SReleaseKey& key) {
  return _Util::encodeBase64(reinterpret_cast<const uint8_t*>(key.publicKey.data()),
                             key.publicKey.size());
}

}  // namespace ZibRelease
