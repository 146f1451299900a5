#pragma once
// What the launcher trusts when its bundle carries release keys
// (Contents/Resources/release_keys.json, format in util/ReleaseSigning.h):
// every manifest must come with a valid signature by one of those keys, must
// not be older (by its "serial") than one already accepted on this machine,
// and must not have expired. Without the file none of this applies and the
// launcher behaves as it always did.

#include <cstdint>
#include <string>
#include <vector>

#include "_base.h"
#include "util/ReleaseSigning.h"

namespace Launcher {

// The trust anchor of one bundle.
class CReleaseKeys {
 public:
  // Reads the key file at `path`. A missing file gives an absent anchor
  // (signing off). A file that exists but cannot be read or is not a valid
  // key document gives a present anchor with no keys, so every manifest is
  // refused rather than trusted unchecked.
  static CReleaseKeys load(const std::string& path);
  // load() of the running bundle's Contents/Resources/release_keys.json; read
  // anew on every call (the file is small and read a few times per pass).
  static CReleaseKeys fromBundle();
  // The bundle's key file name.
  static constexpr const char* kFileName = "release_keys.json";

  bool present() const { return _present; }
  const std::vector<_Util::SReleaseKey>& keys() const { return _keys; }

 private:
  bool _present = false;
  std::vector<_Util::SReleaseKey> _keys;
};

// The highest manifest serial accepted per component on this machine, kept in
// one small JSON file ({"launcher": 3, "app_game": 12}) beside the app
// loader's version record (bundle/storage/release_serials.json), outside the
// launcher's Contents and the game folder, so it survives self-updates and
// full game installs. Writes go through a temporary file that is synced and
// renamed into place. Safe to use from several threads at once (the manifest
// prefetchers): one process-wide lock covers every read-modify-write.
class CReleaseSerials {
 public:
  explicit CReleaseSerials(std::string path) : _path(std::move(path)) {}
  // The store of the running bundle.
  static CReleaseSerials ofBundle();
  static constexpr const char* kFileName = "release_serials.json";

  // The highest serial accepted for `u`; -1 when none was (or the file cannot
  // be read).
  int64_t highest(UPDATE u) const;
  // Records `serial` for `u` when it is higher than the stored one. False when
  // the file could not be written (the stored value is then unchanged).
  [[nodiscard]] bool accept(UPDATE u, int64_t serial);

 private:
  std::string _path;
};

// What a signed manifest carries besides its items.
struct SSignedManifestFacts {
  int64_t serial = -1;
  int64_t expires = 0;  // seconds since 1970, UTC
};

// The channel a manifest request path asks for; `os` is the launcher's
// {{os}} ("linux") and the path has its placeholders filled in. The path is
// read without its query ("?...") or fragment ("#..."), empty segments
// skipped:
//   .../<os>/NAME/manifest.json  NAME
//   .../<os>/manifest.json       _Util::kLiveChannel
//   any other shape              _Util::kLiveChannel
std::string requestedChannel(const std::string& requestPath, const std::string& os);

// Checks one downloaded manifest of component `u`, fetched for `channel`
// (requestedChannel), before it is loaded: `signatureText` is its ".sig"
// document (null when none could be fetched), `now` the current time.
// SUCCESS with the facts filled in, or FAIL_TO_LOAD_REMOTE_VERSION with
// `reason` one of "missing signature", "malformed signature", "unknown key",
// "bad signature", "malformed manifest" (also for a serial above
// _Util::kMaxReleaseSerial), "channel 'X', asked for 'Y'", "no
// channel, asked for 'Y'" (a manifest signed before channels were is taken
// for the live channel only), "no serial", "no expiry", "expired",
// "rollback".
[[nodiscard]] RESULT_CODE checkSignedManifest(const CReleaseKeys& keys, UPDATE u,
                                              const std::string& channel, const std::string& body,
                                              const std::string* signatureText, int64_t now,
                                              const CReleaseSerials& serials,
                                              SSignedManifestFacts* facts, std::string* reason);

}  // namespace Launcher
