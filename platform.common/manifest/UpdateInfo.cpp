/*
 * Loads an update manifest and downloads the files it names. loadRemote empties the manifest, sets
 * the current path from the request path, then lets DownloadUtil::downloadText try each base URL;
 * every body must pass CManifestAdmission and then loadRemoteJSON, which loads it through loadJSON
 * and checks the component name. loadJSON resolves the "path" text once, against the current path
 * and the version just loaded, and builds the full item, the index item and one item per "from"
 * version from it. Item::download fetches one such file into a ".part" file, hashing it when a
 * sha256 is known, and renames it onto the target.
 */
#include "UpdateInfo.h"

#include "DownloadHash.h"
#include "DownloadUtil.h"
#include "LauncherUtil.h"
#include "ManifestAdmission.h"
#include "rum/LogBuilder.h"
#include "util/Logger.h"
#include "util/Util_File.h"
#include "util/Util_Json.h"
#include "util/Util_String.h"

namespace Launcher {

namespace {

constexpr const char* kCurrentPathPlaceholder = "{{currentPath}}";
constexpr const char* kVersionPlaceholder = "{{version}}";

// Null unless `parent` is an object whose member `name` is an object too, so a "full", "index" or
// "from" of any other type counts as absent.
const rapidjson::Value* _objectMember(const rapidjson::Value& parent, const char* name) {
  if (!parent.IsObject()) return nullptr;
  auto found = parent.FindMember(name);
  if (found == parent.MemberEnd() || !found->value.IsObject()) return nullptr;
  return &found->value;
}

}  // namespace

// --- Item -------------------------------------------------------------------

void CUpdateINFO::Item::init(const rapidjson::Value* item, const char* resolvedPath) {
  // The two parts are joined with no separator, so `resolvedPath` must end with its own slash:
  // "v/1.2.3/" and "full.zip" give "v/1.2.3/full.zip".
  file = resolvedPath != nullptr ? resolvedPath : "";
  file += _Util::getMemberString(item, "file", "");
  // getMemberInteger takes a reference, so a null item is checked here; the string getters are
  // handed the pointer itself.
  size = item != nullptr ? _Util::getMemberInteger(*item, "size", 0) : 0;
  type = FileType::toValue(_Util::getMemberString(item, "type", nullptr));
  sha256 = _Util::getMemberString(item, "sha256", "");
}

void CUpdateINFO::Item::clear() {
  file.clear();
  size = 0;
  sha256.clear();
}

RESULT_CODE CUpdateINFO::Item::download(const CUpdateEnvironment& env, const std::string& target,
                                        bool resume,
                                        DownloadUtil::CDownloadFollower* follower) const {
  _Util::Sha256Digest digest{};
  const bool hashed = !sha256.empty() && _Util::parseSha256Hex(sha256, &digest);
  // Refused when a sha256 was given but does not parse, or when release keys are bundled and no
  // valid hash exists; only an unsigned bundle downloads an item without a hash.
  if (!hashed && (!sha256.empty() || CReleaseKeys::fromBundle().present())) {
    _Util::Logger::debug("refused %s : no valid sha256 for a signed release", file.c_str());
    RUM::LogFactory::error("download.unverifiable")
        .putValueString("file", file)
        .putValueString("sha256", sha256)
        .enQueue(false);
    return INVALID_ITEM;
  }

  if (resume) {
    // downloaded by an earlier run: nothing left to fetch
    const uint64_t existing = _Util::fileSize(target.c_str());
    // With size 100 only a 100-byte target passes; with size 0 (unknown) any non-empty one does; a
    // target of size 0 is never accepted.
    if (existing > 0 && (size == 0 || size == existing)) {
      // A target whose hash differs is deleted, and the transfer below continues from the ".part".
      if (!hashed || CDownloadHash::fileMatches(target, digest)) return SUCCESS;
      (void)_Util::removeFile(target.c_str());  // a leftover is harmless
    }
  }

  const std::string partial = target + kPartSuffix;
  // Applies only to a known size: with size 100, a ".part" of 100 bytes or more is removed, so the
  // append stream below starts empty.
  if (size > 0 && _Util::fileSize(partial.c_str()) >= size) {
    // a partial file as long as the whole one cannot be continued: the server
    // would refuse the range at every start
    _Util::Logger::debug("discard partial file as long as the package : %s", partial.c_str());
    (void)_Util::removeFile(partial);  // a leftover is harmless
  }
  // Append mode keeps the bytes already in the ".part", which the range request of a resumed
  // transfer continues from.
  _Util::FilePtr stream(_Util::fopen(partial.c_str(), _Util::FMODE::APPEND), true);
  if (!stream) return FAIL_TO_OPEN_FILE;

  // The hasher exists only for a parsed digest; downloadCdnFile otherwise gets null.
  std::unique_ptr<CDownloadHash> hash(hashed ? new CDownloadHash(digest, partial) : nullptr);
  RESULT_CODE r = DownloadUtil::downloadCdnFile(env, file.c_str(), stream, resume,
                                                static_cast<int64_t>(size), hash.get(), follower);
  // Retried just once, and only when the ".part" held bytes that could have caused the refused
  // range; the stream is cut back to zero length first.
  if (r == FAIL_TO_RESUME_DOWNLOAD && stream.size() > 0) {
    // the server refused the range: the partial file is wrong, start over once
    _Util::Logger::debug("range refused, download again from the first byte : %s", file.c_str());
    stream.setEOF(0);
    r = DownloadUtil::downloadCdnFile(env, file.c_str(), stream, resume, static_cast<int64_t>(size),
                                      hash.get(), follower);
  }
  // The stream is closed before the rename, so no handle stays open on the ".part" when it becomes
  // the target.
  if (r == SUCCESS) {
    stream.close();
    r = tryToRenameFile(partial.c_str(), target.c_str());
  } else if (r == NOT_ENOUGH_DISK_FREE_SPACE) {
    // the launcher's own leftovers must not fill the disk of the next start
    stream.close();
    (void)_Util::removeFile(partial);  // a leftover is harmless
  } else if (hashed && stream.size() == 0) {
    // a file refused by its hash was emptied: nothing is kept to resume
    stream.close();
    (void)_Util::removeFile(partial);  // a leftover is harmless
  }
  // on other failures the partial file stays, so a later resume continues it
  return r;
}

// --- CUpdateINFO --------------------------------------------------------------

CUpdateINFO::CUpdateINFO() : CVersionInfo(UPDATE::NONE) {}

CUpdateINFO::~CUpdateINFO() = default;

void CUpdateINFO::clear() {
  CJsonMapper::clear();
  _full.clear();
  _index.clear();
  _items.clear();
  _currentPath.clear();
}

// setJSONPath must come first: resolvePath reads the current path, and the version the mapped load
// fills in just above.
RESULT_CODE CUpdateINFO::loadJSON(const rapidjson::Value& root) {
  const RESULT_CODE r = CVersionInfo::loadJSON(root);
  if (r != SUCCESS) return r;

  const rapidjson::Value* update = _objectMember(root, "update");
  if (update == nullptr) return INVALID_FORMAT;

  // Resolved once and shared by every item: "{{currentPath}}/{{version}}" with current path
  // "v/launcher" and version "1.2.3" becomes "v/launcher/1.2.3/".
  const std::string resolved = resolvePath(path);

  if (const rapidjson::Value* full = _objectMember(*update, "full"))
    _full.init(full, resolved.c_str());
  if (const rapidjson::Value* index = _objectMember(*update, "index"))
    _index.init(index, resolved.c_str());

  // Each object member of "from" becomes an item keyed by its exact name; other values are
  // skipped, and a repeated name leaves the last one, since init overwrites every field it sets.
  if (const rapidjson::Value* from = _objectMember(*update, "from")) {
    for (auto member = from->MemberBegin(); member != from->MemberEnd(); ++member) {
      if (!member->value.IsObject()) continue;
      const std::string installed(member->name.GetString(), member->name.GetStringLength());
      _items[installed].init(&member->value, resolved.c_str());
    }
  }
  return SUCCESS;
}

const CUpdateINFO::Item* CUpdateINFO::getItem(const std::string& installedVersion) const {
  if (installedVersion.empty()) return nullptr;
  auto found = _items.find(installedVersion);
  return found != _items.end() ? &found->second : nullptr;
}

void CUpdateINFO::setJSONPath(const std::string& requestPath) {
  _currentPath = _Util::getParentPath(requestPath);
  _Util::trimR(_currentPath, '/');
}

// The launcher placeholders are replaced first, then the two manifest ones; the version only has a
// value after the mapped fields were loaded.
std::string CUpdateINFO::resolvePath(const std::string& rawPath) const {
  std::string resolved = rawPath;
  adjustReserveString(resolved);
  _Util::replaceString(resolved, kCurrentPathPlaceholder, _currentPath.c_str());
  _Util::replaceString(resolved, kVersionPlaceholder, version.c_str());
  _Util::fixTrail(resolved, '/');
  return resolved;
}

RESULT_CODE CUpdateINFO::loadRemoteJSON(UPDATE u, const std::string& text,
                                        const std::string& fullURL) {
  const RESULT_CODE r = loadJSON(text);
  if (r != SUCCESS) {
    RUM::LogFactory::error("loadRemote.parseError")
        .putValueString("update_type", toString(u))
        .putValueString("ret", toString(r))
        .putValueString("content", text)
        .putValueString("fullURL", fullURL)
        .enQueue(false);
    return r;
  }

  // Letter case is ignored, so a name that differs from the component's only in case is accepted.
  if (_Util::stricmp(name.c_str(), toString(u)) != 0) {
    RUM::LogFactory::error("loadRemote.version_name_mismatch")
        .putValueString("update_type", toString(u))
        .putValueString("update_type.remote", name)
        .putValueString("fullURL", fullURL)
        .enQueue(false);
    return MISMATCH_VERSION_NAME;
  }
  return SUCCESS;
}

RESULT_CODE CUpdateINFO::loadRemote(const CUpdateEnvironment& env, URLConfig::URLs& urls,
                                    UPDATE u) {
  // Emptied and given its current path before any transfer, so a download that delivers nothing
  // leaves an empty manifest.
  clear();
  const std::string requestPath = URLConfig::resolveUpdateJSON(u);
  setJSONPath(requestPath);
  CManifestAdmission admission(u, requestPath);

  const RESULT_CODE r = DownloadUtil::downloadText(
      env, urls, requestPath.c_str(),
      [this, u, &env, &requestPath, &admission](const std::string& body,
                                                const std::string& fullURL) {
        // a document rejected from an earlier base URL must leave nothing
        // behind: its items would otherwise mix with the next document's
        clear();
        setJSONPath(requestPath);
        RESULT_CODE loaded = admission.check(env, body, fullURL);
        if (loaded != SUCCESS) return loaded;
        loaded = loadRemoteJSON(u, body, fullURL);
        // accepted() runs only once both the admission check and the load succeeded, so a document
        // failing its name check is not marked as admitted.
        if (loaded == SUCCESS) admission.accepted();
        return loaded;
      },
      kTimeoutSeconds);

  // A cancelled load is returned without being reported as a failure.
  if (r != SUCCESS && !isCancel(r)) {
    _Util::Logger::debug("fail to load update json of %s (%s) : %s", toString(u), toString(r),
                         requestPath.c_str());
    RUM::LogFactory::error("loadRemote.fail")
        .putValueString("type", toString(u))
        .putValueString("updateJSON", requestPath)
        .enQueue(false);
  }
  return r;
}

}  // namespace Launcher
