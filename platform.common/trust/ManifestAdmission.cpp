/*
 * Runs the manifest signature gate. check() resets the admitted facts and fetches the ".sig"
 * document from the manifest's own URL only. It then passes body, signature and the current clock
 * to checkSignedManifest; on refusal it logs, queues a telemetry record and notes the refusal for
 * the player. accepted() follows for the same document: it clears that refusal and stores the
 * serial check() admitted. The calls must therefore come in the order check, load, then accepted.
 */
#include "ManifestAdmission.h"

#include <ctime>

#include "DownloadUtil.h"
#include "ErrorText.h"
#include "FailureDetail.h"
#include "LauncherUtil.h"
#include "URLConfig.h"
#include "rum/LogBuilder.h"
#include "util/Logger.h"

namespace Launcher {

namespace {

constexpr const char* kSignatureSuffix = ".sig";

// The signature document served beside `fullURL`; false when none arrived.
RESULT_CODE _fetchSignature(const CUpdateEnvironment& env, const std::string& fullURL,
                            std::string* text) {
  // A URL list holding only `fullURL`, so the signature comes from the same base URL as the
  // manifest and never from a fallback.
  URLConfig::URLs only;
  only.add(fullURL, false);
  return DownloadUtil::downloadText(
      env, only, kSignatureSuffix,
      [text](const std::string& body, const std::string&) {
        *text = body;
        return SUCCESS;
      },
      CManifestAdmission::kTimeoutSeconds);
}

}  // namespace

CManifestAdmission::CManifestAdmission(UPDATE u, const std::string& requestPath)
    : CManifestAdmission(u, requestPath, CReleaseKeys::fromBundle(), CReleaseSerials::ofBundle()) {}

CManifestAdmission::CManifestAdmission(UPDATE u, const std::string& requestPath, CReleaseKeys keys,
                                       CReleaseSerials serials)
    : _component(u),
      _channel(requestedChannel(requestPath, adjustReserveString("{{os}}"))),
      _keys(std::move(keys)),
      _serials(std::move(serials)) {}

RESULT_CODE CManifestAdmission::check(const CUpdateEnvironment& env, const std::string& body,
                                      const std::string& fullURL) {
  // Cleared first, so a refused or unchecked document never leaves an earlier document's serial
  // for accepted() to store.
  _admitted = SSignedManifestFacts();
  if (!required()) return SUCCESS;

  std::string signature;
  const RESULT_CODE fetched = _fetchSignature(env, fullURL, &signature);
  // Only cancellation stops here; any other download failure goes on with a null signature, which
  // is refused as "missing signature".
  if (isCancel(fetched)) return fetched;

  std::string reason;
  SSignedManifestFacts facts;
  const RESULT_CODE r = checkSignedManifest(
      _keys, _component, _channel, body, fetched == SUCCESS ? &signature : nullptr,
      static_cast<int64_t>(std::time(nullptr)), _serials, &facts, &reason);
  if (r != SUCCESS) {
    _Util::Logger::debug("manifest of %s refused (%s) : %s", toString(_component), reason.c_str(),
                         fullURL.c_str());
    RUM::LogFactory::error("loadRemote.untrusted")
        .putValueString("update_type", toString(_component))
        .putValueString("reason", reason)
        .putValueString("fullURL", fullURL)
        .enQueue(false);
    noteRefusal(toString(_component), fullURL, reason);
    _Util::Logger::info("%s manifest refused: %s", toString(_component),
                        refusalSentence(hostOfUrl(fullURL), reason).c_str());
    return r;
  }
  _admitted = facts;
  return SUCCESS;
}

void CManifestAdmission::accepted() {
  if (!required()) return;
  clearRefusal(toString(_component));
  // A serial of -1 means nothing was admitted since the last check, so there is nothing to record.
  if (_admitted.serial < 0) return;
  if (!_serials.accept(_component, _admitted.serial))
    _Util::Logger::debug("the accepted serial of %s was not stored", toString(_component));
}

}  // namespace Launcher
