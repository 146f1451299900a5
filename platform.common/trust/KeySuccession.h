#pragma once
// Trust never downgrades across a self-update: a launcher that trusts release
// keys takes a new launcher bundle only when the bundle's own key file keeps
// that trust. Either the new file lists one of the keys trusted now, or it
// comes with a detached signature (_Util::kBundleReleaseKeysSignature, the
// format of util/ReleaseSigning.h) over its exact bytes by a key trusted now:
// that is how a publisher rotates to keys the running launcher does not know.

#include <string>

#include "ReleaseTrust.h"

namespace Launcher {

// Why a bundle was refused: a short reason for the log and the record, and
// the file at fault.
struct SKeySuccessionFault {
  std::string reason;
  std::string path;
};

// Whether the unpacked bundle folder `bundle` (ending with a slash) may take
// the place of a launcher trusting `current`. True when `current` is absent
// (signing off: any bundle is taken, as without this check); otherwise the
// bundle's key file must exist, be a valid key document, and share a key (id
// and public key) with `current` or carry a signature file by one of
// `current`'s keys. False with `fault` filled in: reason "no release keys",
// "unreadable release keys", "release keys share no trusted key" (and no
// signature file) or "release keys not signed by a trusted key (<signature
// check>)". Reads files only; a link or anything but a regular file in the
// place of the signature counts as no signature.
[[nodiscard]] bool keepsTrust(const CReleaseKeys& current, const std::string& bundle,
                              SKeySuccessionFault* fault);

}  // namespace Launcher
