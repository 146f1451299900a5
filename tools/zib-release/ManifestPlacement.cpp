/*
 * Replaces a CDN manifest and its detached signature in an order that keeps every served manifest
 * verifiable. For a signed publish, a signature of the new text is made and the still valid
 * signature by the same key of the manifest now in place is appended. That signature document is
 * written first and the manifest last. For an unsigned publish, the manifest is written first and
 * the old signature file is removed afterwards.
 */
#include "ManifestPlacement.h"

#include <vector>

#include "FileErrors.h"
#include "ManifestSigning.h"
#include "util/ReleaseSigning.h"
#include "util/Util_File.h"

namespace ZibRelease {
namespace {

// A 64 MiB read limit for both the current manifest and its signature document.
constexpr size_t kMaxManifest = 64 << 20;

// The signature by `key` of the manifest now at `path`, taken from its
// signature document when that still matches; none otherwise.
std::vector<_Util::SReleaseSignature> _currentSignature(const std::string& path,
                                                        const _Util::CEd25519PrivateKey& key) {
  std::string text, signatures;
  std::vector<_Util::SReleaseSignature> parsed;
  // A missing, unreadable or unparsable file means no signature is carried over, rather than an
  // error, so a first publish or a broken old document still goes ahead.
  if (!_Util::existsEntry(path) || !_Util::existsEntry(signaturePath(path)) ||
      _Util::readFileWithLimit(path, kMaxManifest, text) != 0 ||
      _Util::readFileWithLimit(signaturePath(path), kMaxManifest, signatures) != 0 ||
      !_Util::parseSignatureDocument(signatures, &parsed))
    return {};
  const std::string raw = key.publicKey();
  // Only our own key is trusted here, so signatures made by other keys in the old document are
  // dropped.
  const std::vector<_Util::SReleaseKey> ours = {{_Util::releaseKeyId(raw), raw}};
  // Each signature is checked alone against the current manifest text, and the first one that
  // verifies is the only one kept.
  for (const _Util::SReleaseSignature& s : parsed)
    if (_Util::checkReleaseSignature(ours, text, _Util::signatureDocumentJson({s})) ==
        _Util::ESignatureCheck::VALID)
      return {s};
  return {};
}

}  // namespace

bool placeManifest(const std::string& path, const std::string& text,
                   const _Util::CEd25519PrivateKey* key, std::string* error) {
  if (key == nullptr) {
    if (!fileOk(_Util::writeFileDurably(path, text), "cannot write", path, error)) return false;
    return fileOk(_Util::unlinkFile(signaturePath(path)), "cannot remove", signaturePath(path),
                  error);
  }
  std::string document;
  if (!signatureFor(*key, text, &document, error)) return false;
  std::vector<_Util::SReleaseSignature> signatures;
  if (!_Util::parseSignatureDocument(document, &signatures)) {
    *error = "cannot sign the manifest";
    return false;
  }
  // Appended after the new signature, so the new manifest's signature comes first in the document.
  for (const _Util::SReleaseSignature& s : _currentSignature(path, *key)) signatures.push_back(s);
  if (!fileOk(
          _Util::writeFileDurably(signaturePath(path), _Util::signatureDocumentJson(signatures)),
          "cannot write", signaturePath(path), error))
    return false;
  return fileOk(_Util::writeFileDurably(path, text), "cannot write", path, error);
}

}  // namespace ZibRelease
