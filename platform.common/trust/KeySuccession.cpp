/*
 * Decides whether an unpacked launcher bundle may replace the running one without losing trust. It
 * reads the bundle's key file and accepts at once when that file shares an id and public key with
 * the current anchor. Otherwise it needs a signature file over the key file's exact text, checked
 * with the current keys. Each refusal fills the caller's fault with a reason and the file at
 * fault.
 */
#include "KeySuccession.h"

#include <vector>

#include "util/LauncherBundleFiles.h"
#include "util/Util_File.h"

namespace Launcher {

namespace {

// Both the id and the public key must match, so a reused id that carries a different key does not
// count as shared.
bool _sharesKey(const std::vector<_Util::SReleaseKey>& a,
                const std::vector<_Util::SReleaseKey>& b) {
  for (const _Util::SReleaseKey& x : a)
    for (const _Util::SReleaseKey& y : b)
      if (x.id == y.id && x.publicKey == y.publicKey) return true;
  return false;
}

// The regular file at `path` (links never followed); false when there is none.
bool _readRegular(const std::string& path, bool required, std::string* text) {
  // `found` only receives the fault detail, which is not used here; a missing entry or any result
  // other than NONE counts as no file.
  const char* found = "";
  if (!_Util::existsEntry(path) ||
      _Util::shippedFileFault(path, required, &found) != _Util::ShippedFileFault::NONE)
    return false;
  *text = _Util::readAllFile<std::string>(path);
  return true;
}

}  // namespace

bool keepsTrust(const CReleaseKeys& current, const std::string& bundle,
                SKeySuccessionFault* fault) {
  // An absent anchor turns the check off and leaves `fault` untouched.
  if (!current.present()) return true;
  // `fault` is written without a null check, so callers must pass a real struct whenever the
  // anchor is present.
  const auto refuse = [fault](const std::string& reason, const std::string& path) {
    fault->reason = reason;
    fault->path = path;
    return false;
  };
  const std::string keysPath = bundle + _Util::kBundleReleaseKeys;
  std::string text;
  if (!_readRegular(keysPath, true, &text)) return refuse("no release keys", keysPath);
  std::vector<_Util::SReleaseKey> next;
  std::string error;
  if (!_Util::parseReleaseKeys(text, &next, &error))
    return refuse("unreadable release keys", keysPath);
  if (_sharesKey(current.keys(), next)) return true;

  const std::string signaturePath = bundle + _Util::kBundleReleaseKeysSignature;
  std::string signature;
  if (!_readRegular(signaturePath, false, &signature))
    return refuse("release keys share no trusted key", keysPath);
  const _Util::ESignatureCheck check =
      _Util::checkReleaseSignature(current.keys(), text, signature);
  if (check != _Util::ESignatureCheck::VALID)
    return refuse(
        std::string("release keys not signed by a trusted key (") + _Util::toString(check) + ")",
        signaturePath);
  return true;
}

}  // namespace Launcher
