// libFuzzer target for what a server or a bundle hands the signed-release
// checks: any bytes as a signature document, a key file and a manifest (with
// a signature made for those very bytes, so the manifest reader is reached).
// Aborts when a check admits a document it should not.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "ReleaseTrust.h"
#include "util/ReleaseSigning.h"
#include "util/Util_Ed25519.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const _Util::CEd25519PrivateKey key = _Util::CEd25519PrivateKey::generate();
  static const std::vector<_Util::SReleaseKey> keys = {
      {_Util::releaseKeyId(key.publicKey()), key.publicKey()}};
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::vector<_Util::SReleaseSignature> signatures;
  (void)_Util::parseSignatureDocument(text, &signatures);
  std::vector<_Util::SReleaseKey> read;
  std::string error;
  (void)_Util::parseReleaseKeys(text, &read, &error);
  // random bytes never carry a valid signature of "manifest"
  if (_Util::checkReleaseSignature(keys, "manifest", text) == _Util::ESignatureCheck::VALID)
    __builtin_trap();
  int64_t when = 0;
  (void)_Util::parseUtcTime(text, &when);

  // the bytes as a manifest signed by the trusted key
  const std::string sig =
      _Util::signatureDocumentJson({{keys[0].id, key.sign(text.data(), text.size())}});
  Launcher::CReleaseSerials serials("/nonexistent/zibfuzz/release_serials.json");
  Launcher::SSignedManifestFacts facts;
  std::string reason;
  static const Launcher::CReleaseKeys trusted = [] {
    char path[] = "/tmp/zibfuzz-keys.XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) ::abort();
    const std::string json = _Util::releaseKeysJson(keys);
    if (::write(fd, json.data(), json.size()) != static_cast<ssize_t>(json.size())) ::abort();
    ::close(fd);
    Launcher::CReleaseKeys loaded = Launcher::CReleaseKeys::load(path);
    ::unlink(path);
    return loaded;
  }();
  if (Launcher::checkSignedManifest(trusted, Launcher::UPDATE::APP_GAME, _Util::kLiveChannel, text,
                                    &sig, 0, serials, &facts, &reason) == Launcher::SUCCESS &&
      (facts.serial < 0 || facts.expires <= 0))
    __builtin_trap();
  return 0;
}
