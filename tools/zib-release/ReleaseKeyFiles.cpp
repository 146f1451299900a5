/*
 * Creates, reads and checks the publisher's Ed25519 keys on disk. generateKeyFile and
 * readPrivateKeyFile handle the private PEM file. readPublicKey accepts either the base64 of a raw
 * public key or a private key file. readLauncherKeys loads the trusted-key list of a launcher
 * folder, and checkLauncherKeys uses it to check that folder before publishing; when the trusted
 * keys change, it signs the new list with the current key. Keys are compared by their id joined to
 * their base64 public bytes.
 */
#include "ReleaseKeyFiles.h"

#include <set>

#include "FileErrors.h"
#include "util/Util_Crypto.h"
#include "util/Util_File.h"

namespace ZibRelease {

namespace {

// A key file larger than this is rejected after reading, with a message saying it is too large for
// a key file.
constexpr size_t kMaxKeyFile = 64 * 1024;
// A trust anchor lists a few keys; anything near this is no key list.
constexpr size_t kMaxLaunchersKeys = 1 << 20;

// A key is represented by its id followed by its base64 public key, so two keys match only when
// both agree. The set makes comparisons ignore order and duplicates.
std::set<std::string> _keySet(const std::vector<_Util::SReleaseKey>& keys) {
  std::set<std::string> ids;
  for (const _Util::SReleaseKey& k : keys) ids.insert(k.id + publicKeyBase64(k));
  return ids;
}

std::string _idList(const std::vector<_Util::SReleaseKey>& keys) {
  std::string list;
  for (const _Util::SReleaseKey& k : keys) list += (list.empty() ? "" : ", ") + k.id;
  // Gives "none" for an empty list, so messages read "(it lists none)".
  return list.empty() ? "none" : list;
}

}  // namespace

bool generateKeyFile(const std::string& out, _Util::SReleaseKey* publicKey, std::string* error) {
  // Checked before generating, so an existing entry of any kind at `out` is never replaced.
  if (_Util::existsEntry(out)) {
    *error = "'" + out + "' exists; a key is never overwritten (choose another name)";
    return false;
  }
  const _Util::CEd25519PrivateKey key = _Util::CEd25519PrivateKey::generate();
  const std::string pem = key.toPem();
  const std::string raw = key.publicKey();
  // The generated key, its PEM text and its public half must all be usable before anything is
  // written.
  if (!key || pem.empty() || raw.empty()) {
    *error = "cannot generate an Ed25519 key";
    return false;
  }
  // The public key is handed back only after the private file has been written.
  if (!fileOk(_Util::writeNewPrivateFile(out, pem), "cannot create", out, error)) return false;
  *publicKey = {_Util::releaseKeyId(raw), raw};
  return true;
}

bool readPrivateKeyFile(const std::string& path, _Util::CEd25519PrivateKey* key,
                        std::string* error) {
  // a folder, a FIFO or a device in its place reads as nothing, without waiting
  const std::string pem = _Util::readAllFile<std::string>(path);
  // An empty file gets the same message as a missing one.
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
  // The text is taken as base64 only when no entry by that name exists and it decodes to exactly a
  // public key's size. Anything else, such as mistyped key text, falls through and is reported as
  // an unreadable key file.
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

bool readLauncherKeys(const std::string& dir, bool* present, std::vector<_Util::SReleaseKey>* keys,
                      std::string* text, std::string* error) {
  const std::string path = dir + "/" + _Util::kBundleReleaseKeys;
  *present = _Util::existsEntry(path);
  // A missing list is not an error here; callers decide through `present`, as checkLauncherKeys
  // does.
  if (!*present) return true;
  // `text` keeps the file's exact bytes, which checkLauncherKeys signs.
  if (!fileOk(_Util::readFileWithLimit(path, kMaxLaunchersKeys, *text), "cannot read", path, error))
    return false;
  std::string why;
  if (!_Util::parseReleaseKeys(*text, keys, &why)) {
    *error = "'" + path + "' is no key list as 'zib-release keys' writes (" + why + ")";
    return false;
  }
  return true;
}

bool checkLauncherKeys(const std::string& dir, const std::string& keyFile,
                       const _Util::CEd25519PrivateKey& key, const SPublishedKeys* previous,
                       bool* signedKeys, std::string* error) {
  *signedKeys = false;
  const std::string path = dir + "/" + _Util::kBundleReleaseKeys;
  const std::string raw = key.publicKey();
  const _Util::SReleaseKey signing{_Util::releaseKeyId(raw), raw};
  const std::string advice = "write it with 'zib-release keys --public " + keyFile + " --out " +
                             path +
                             "' (add --public for every other key the launcher should trust)";
  bool present = false;
  std::vector<_Util::SReleaseKey> keys;
  std::string text;
  if (!readLauncherKeys(dir, &present, &keys, &text, error)) return false;
  if (!present) {
    *error = "the launcher folder has no key file '" + path +
             "': a launcher without it accepts unsigned and tampered releases, and every "
             "player updating to it would lose the check; " +
             advice;
    return false;
  }
  // The checks run in order: the file must exist, it must list the signing key, and only then is
  // it compared with the previous launcher's keys.
  if (_keySet(keys).count(signing.id + publicKeyBase64(signing)) == 0) {
    *error = "'" + path + "' does not list the signing key " + signing.id + " (it lists " +
             _idList(keys) + "): launchers installing it would refuse this release; " + advice;
    return false;
  }
  // When there is no previous launcher, or its key set equals this one, nothing is signed and
  // signedKeys stays false.
  if (previous == nullptr || _keySet(previous->keys) == _keySet(keys)) return true;
  // When the key set changes, the previous launcher's players can check the new list only with
  // keys they already trust, so the signing key must be one of them.
  if (_keySet(previous->keys).count(signing.id + publicKeyBase64(signing)) == 0) {
    *error = "the keys in '" + path + "' differ from those of the published launcher " +
             previous->version + " (" + _idList(previous->keys) + "), and the signing key " +
             signing.id +
             " is not one of those: its players would refuse this release and the new keys. "
             "Sign with a key launcher " +
             previous->version + " trusts; to rotate, list the old and the new key first";
    return false;
  }
  // Signs the bytes exactly as read, so the signature covers this file's content and not any
  // re-serialisation of it.
  const std::string signature = key.sign(text.data(), text.size());
  if (signature.empty()) {
    *error = "cannot sign '" + path + "'";
    return false;
  }
  const std::string sigPath = dir + "/" + _Util::kBundleReleaseKeysSignature;
  // This is the only write. It happens after every check, so each earlier false return leaves
  // `dir` as it was.
  if (!fileOk(
          _Util::writeFileDurably(sigPath, _Util::signatureDocumentJson({{signing.id, signature}})),
          "cannot write", sigPath, error))
    return false;
  *signedKeys = true;
  return true;
}

}  // namespace ZibRelease
