// Puts a manifest (and its signature) in place so that a launcher reading the
// CDN folder meanwhile never gets a manifest it must refuse: a launcher reads
// the manifest, then manifest.json.sig.
//
// Signed: the signature document is written first and holds the signature of
// the new manifest followed by the still valid signature of the manifest it
// replaces; then the manifest is replaced. A reader with the old manifest in
// hand and a reader with the new one both find a matching signature, whenever
// they fetch it. (Keeping the previous manifest's signature opens nothing: that
// manifest and its old signature document were served already, and a
// launcher refuses its lower serial once it accepted the new one.)
// Unsigned: the manifest is replaced, then a signature of an earlier signed
// publish is removed (it no longer matches).
// Each file goes through a temporary file that is flushed and renamed.
#pragma once

#include <string>

#include "util/Util_Ed25519.h"

namespace ZibRelease {

// `key` null: unsigned. False with the reason in `error`; the manifest is then
// the old one (a written signature document still covers it).
bool placeManifest(const std::string& path, const std::string& text,
                   const _Util::CEd25519PrivateKey* key, std::string* error);

}  // namespace ZibRelease
