/*
 * Holds the trust anchor, the per-machine serial store and the manifest check. CReleaseKeys::load
 * tells a missing key file (signing off) from a broken one (present, no keys). CReleaseSerials
 * reads its JSON file anew on every call and writes it back durably, all under one process-wide
 * mutex, so concurrent readers and writers never interleave. checkSignedManifest checks signature,
 * structure, channel, serial range, expiry and rollback in that order and reports the first
 * failure.
 */
#include "ReleaseTrust.h"

#include <mutex>
#include <vector>

#include "PathResolver.h"
#include "util/AutoBackupPath.h"
#include "util/Logger.h"
#include "util/Util_File.h"
#include "util/Util_Json.h"

namespace Launcher {

namespace {

// The file name a channel's manifest is requested as.
constexpr const char* kManifestFileName = "manifest.json";

// Every read-modify-write of a serial store, whatever its path.
std::mutex& _serialsLock() {
  // A function-local static is built once on first use and shared by every store whatever its
  // path, so stores at different paths are also serialised.
  static std::mutex lock;
  return lock;
}

// The stored document; an empty object when missing or unreadable.
void _readSerials(const std::string& path, _Util::JsonDocument* document) {
  // A missing file, a parse failure and a non-object root all give an empty object, so highest()
  // reports -1 and accept() starts a fresh document.
  if (!_Util::existsFile(path) || !_Util::parseFile(*document, path) || !document->IsObject()) {
    document->SetObject();
  }
}

int64_t _serialOf(const _Util::JsonDocument& document, UPDATE u) {
  const _Util::JsonValue* value = _Util::getMemberPtr(document, toString(u));
  // Only a non-negative Int64 counts; a missing member, a string, a negative or a fractional value
  // all read as -1.
  return value != nullptr && value->IsInt64() && value->GetInt64() >= 0 ? value->GetInt64() : -1;
}

}  // namespace

// --- CReleaseKeys ---------------------------------------------------------------

CReleaseKeys CReleaseKeys::load(const std::string& path) {
  CReleaseKeys anchor;
  // Only existence is tested here, so an entry that cannot be read still makes the anchor present.
  if (!_Util::exists(path)) return anchor;
  anchor._present = true;
  std::string error;
  const std::string text = _Util::readAllFile<std::string>(path);
  // On a parse error the keys are cleared, leaving a present anchor with no keys, so no manifest
  // signature can be checked as valid.
  if (!_Util::parseReleaseKeys(text, &anchor._keys, &error)) {
    _Util::Logger::debug("release keys %s refused (%s): no manifest will be trusted", path.c_str(),
                         error.c_str());
    anchor._keys.clear();
  }
  return anchor;
}

CReleaseKeys CReleaseKeys::fromBundle() {
  return load(PathResolver::LauncherResourcePath() + kFileName);
}

// --- CReleaseSerials --------------------------------------------------------------

CReleaseSerials CReleaseSerials::ofBundle() {
  return CReleaseSerials(PathResolver::LauncherStoragePath() + kFileName);
}

int64_t CReleaseSerials::highest(UPDATE u) const {
  std::lock_guard<std::mutex> guard(_serialsLock());
  _Util::JsonDocument document;
  _readSerials(_path, &document);
  return _serialOf(document, u);
}

bool CReleaseSerials::accept(UPDATE u, int64_t serial) {
  std::lock_guard<std::mutex> guard(_serialsLock());
  _Util::JsonDocument document;
  _readSerials(_path, &document);
  // Equal or lower serials succeed without a write: with 12 stored, accepting 12 or 9 returns true
  // and leaves the file as it is.
  if (serial <= _serialOf(document, u)) return true;
  const char* name = toString(u);
  _Util::JsonValue* stored = _Util::getMemberPtr(document, name);
  if (stored != nullptr) {
    stored->SetInt64(serial);
  } else {
    document.AddMember(_Util::makeValue(name, document.GetAllocator()), _Util::JsonValue(serial),
                       document.GetAllocator());
  }
  // The parent folder is created first because the store may not exist yet on first run;
  // writeFileDurably reports success as 0.
  if (!_Util::forceDirectory(_Util::getParentPath(_path).c_str()) ||
      _Util::writeFileDurably(_path, _Util::stringifyA(document, true) + "\n", 0600) != 0) {
    _Util::Logger::debug("fail to store the accepted serial %lld of %s in %s",
                         static_cast<long long>(serial), name, _path.c_str());
    return false;
  }
  return true;
}

// --- checkSignedManifest -------------------------------------------------------------

std::string requestedChannel(const std::string& requestPath, const std::string& os) {
  // Cut at the first '?' or '#', so "a/linux/beta/manifest.json?x=1" is read as
  // "a/linux/beta/manifest.json".
  const std::string path = requestPath.substr(0, requestPath.find_first_of("?#"));
  std::vector<std::string> parts;
  // Keeps only non-empty segments, so doubled or leading slashes do not shift positions; `at <=
  // size` takes a last segment that has no trailing slash.
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  const size_t n = parts.size();
  // With os "linux", "/app/linux/beta/manifest.json" gives [app, linux, beta, manifest.json];
  // parts[1] is the os, so the channel is "beta". "/app/linux/manifest.json" gives [app, linux,
  // manifest.json], where parts[0] is "app", so the live channel.
  if (n < 2 || parts[n - 1] != kManifestFileName) return _Util::kLiveChannel;
  if (n >= 3 && parts[n - 3] == os) return parts[n - 2];
  return _Util::kLiveChannel;
}

RESULT_CODE checkSignedManifest(const CReleaseKeys& keys, UPDATE u, const std::string& channel,
                                const std::string& body, const std::string* signatureText,
                                int64_t now, const CReleaseSerials& serials,
                                SSignedManifestFacts* facts, std::string* reason) {
  const auto refuse = [reason](const std::string& why) {
    *reason = why;
    return FAIL_TO_LOAD_REMOTE_VERSION;
  };
  // The signature is checked before the body is parsed, so nothing in an unsigned or badly signed
  // body is read.
  if (signatureText == nullptr) return refuse("missing signature");
  const _Util::ESignatureCheck check =
      _Util::checkReleaseSignature(keys.keys(), body, *signatureText);
  if (check != _Util::ESignatureCheck::VALID) return refuse(_Util::toString(check));

  _Util::JsonDocument document;
  if (!_Util::parse(document, body) || !document.IsObject()) return refuse("malformed manifest");
  const _Util::JsonValue* update = _Util::getMemberPtr(document, "update");
  if (update == nullptr || !update->IsObject()) return refuse("malformed manifest");

  const _Util::JsonValue* named = _Util::getMemberPtr(*update, "channel");
  // A manifest without "channel" passes only when the live channel was asked for; one that names a
  // channel must name exactly the requested one.
  if (named == nullptr && channel != _Util::kLiveChannel)
    return refuse("no channel, asked for '" + channel + "'");
  if (named != nullptr) {
    if (!named->IsString()) return refuse("malformed manifest");
    const std::string text(named->GetString(), named->GetStringLength());
    if (text != channel) return refuse("channel '" + text + "', asked for '" + channel + "'");
  }

  const _Util::JsonValue* serial = _Util::getMemberPtr(*update, "serial");
  if (serial == nullptr || !serial->IsInt64() || serial->GetInt64() < 0) return refuse("no serial");
  // a serial no later release could exceed for every reader is no serial to keep
  if (serial->GetInt64() > _Util::kMaxReleaseSerial) return refuse("malformed manifest");
  const _Util::JsonValue* expires = _Util::getMemberPtr(*update, "expires");
  int64_t expiresAt = 0;
  if (expires == nullptr || !expires->IsString() ||
      !_Util::parseUtcTime(expires->GetString(), &expiresAt))
    return refuse("no expiry");
  // Expiry is exclusive: when `now` equals expiresAt the manifest is already expired.
  if (now >= expiresAt) return refuse("expired");
  // A serial equal to the stored one passes, so the same release can be loaded again; an
  // unreadable store gives -1 and lets any serial through.
  if (serial->GetInt64() < serials.highest(u)) return refuse("rollback");

  // Facts are written only on success; a refusal leaves the caller's struct as it was.
  facts->serial = serial->GetInt64();
  facts->expires = expiresAt;
  return SUCCESS;
}

}  // namespace Launcher
