#pragma once
// The gate a downloaded manifest passes when the launcher's bundle carries
// release keys (ReleaseTrust.h): its detached signature is fetched from the
// same base URL (<manifest URL>.sig) and checked with the keys, then the
// channel it names against the one its request path asks for
// (requestedChannel), its serial against the highest one accepted on this
// machine and its expiry against the clock. A refused document fails its base
// URL like an unreadable one, so the fallback walk moves on to the next base
// URL.
// Without a key file every document is admitted unchecked and no signature
// is requested.
//
// One object per manifest load, used on the prefetcher's thread.

#include <string>

#include "ReleaseTrust.h"
#include "UpdateEnvironment.h"
#include "_base.h"

namespace Launcher {

class CManifestAdmission {
 public:
  // `requestPath` is the manifest's request path as fetched from every base
  // URL (placeholders filled in); it names the channel asked for. Uses the
  // running bundle's keys and serial store.
  CManifestAdmission(UPDATE u, const std::string& requestPath);
  CManifestAdmission(UPDATE u, const std::string& requestPath, CReleaseKeys keys,
                     CReleaseSerials serials);

  // Whether documents are checked at all (the bundle has a key file).
  bool required() const { return _keys.present(); }

  // SUCCESS when nothing is required or `body`, downloaded from `fullURL`,
  // passes every check. Otherwise queues the error record
  // "loadRemote.untrusted" (update_type, reason, fullURL), notes the refusal
  // for the player's message (noteRefusal), logs it and returns
  // FAIL_TO_LOAD_REMOTE_VERSION; reasons are those of checkSignedManifest.
  // USERCANCELED when the update is cancelled while the signature downloads
  // (in `env`).
  [[nodiscard]] RESULT_CODE check(const CUpdateEnvironment& env, const std::string& body,
                                  const std::string& fullURL);

  // Records the serial of the document admitted last, once it was loaded and
  // found to name the component (a failure to store it is logged; the
  // document stays admitted), and withdraws an earlier refusal of the
  // component from the player's message.
  void accepted();

  // Seconds allowed for the signature download.
  static constexpr int64_t kTimeoutSeconds = 30;

 private:
  UPDATE _component;
  std::string _channel;
  CReleaseKeys _keys;
  CReleaseSerials _serials;
  SSignedManifestFacts _admitted;
};

}  // namespace Launcher
