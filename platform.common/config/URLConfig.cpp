/*
 * Holds the launcher's server configuration. load() finds url_config.json through PathResolver,
 * load(text) parses it, and load(root) spreads the document over the function-local statics Vesko,
 * CDN, RUM and InGameResources and over the UpdateJSONs singleton. The URL lists are TFallbacks
 * whose add expands placeholders first, and resolve joins the current base URL with a path. The
 * RUM endpoint keeps a version counter under its lock so the reporter's checkUpdated notices each
 * change.
 */
#include "URLConfig.h"

#include "DownloadUtil.h"
#include "JsonMapper.h"
#include "LauncherUtil.h"
#include "PathResolver.h"
#include "util/Logger.h"
#include "util/Util.h"
#include "util/Util_File.h"
#include "util/Util_Json.h"

namespace Launcher {

// The paths of the three update manifests, section "updates" of the document.
class UpdateJSONs : public CJsonMapper, public _Util::TSingletone<UpdateJSONs> {
 public:
  UpdateJSONs() {
    regist(launcher, "updates", "launcher");
    regist(app_loader, "updates", "app_loader");
    regist(app_game, "updates", "app_game");
  }

  // Loads like the base, then fills the placeholders of the stored paths.
  RESULT_CODE load(const Reader& reader) override {
    // The base loadJSON overloads reach this override because load is virtual, so placeholders are
    // filled for text and parsed loads alike.
    const RESULT_CODE result = CJsonMapper::load(reader);
    if (result == SUCCESS) {
      adjustReserveString(launcher);
      adjustReserveString(app_loader);
      adjustReserveString(app_game);
    }
    return result;
  }

  std::string launcher;
  std::string app_loader;
  std::string app_game;
};

namespace {

// Atomic because offlineStart() may be read from any thread while load() writes it.
std::atomic<bool> s_offlineStart{false};

// Replaces `list` with the text, or the texts of the array, at container[name];
// any other type and an empty array leave the list as it is.
void _update(URLConfig::URLs& list, const rapidjson::Value& container, const char* name) {
  const rapidjson::Value* member = _Util::getMemberPtr(container, name);
  if (member == nullptr) return;
  if (member->IsString()) {
    list.clear();
    list.add(std::string(member->GetString(), member->GetStringLength()), false);
  } else if (member->IsArray() && !member->Empty()) {
    // Cleared before the elements are checked, so an array that holds no strings leaves the list
    // empty.
    list.clear();
    for (const auto& element : member->GetArray()) {
      if (element.IsString()) {
        // Added without being made current; resolve() takes the first candidate on demand.
        list.add(std::string(element.GetString(), element.GetStringLength()), false);
      }
    }
  }
}

}  // namespace

URLConfig::TFallbacks<std::string>& URLConfig::URLs::add(const std::string& value,
                                                         bool makeCurrent) {
  std::string expanded = value;
  // Expansion comes before the base add, so two entries that expand to the same URL count as one.
  adjustReserveString(expanded);
  return TFallbacks<std::string>::add(expanded, makeCurrent);
}

std::string URLConfig::URLs::resolve(const std::string& path) {
  if (current().empty()) setNext();
  if (current().empty()) return std::string();
  return current() + path;
}

bool URLConfig::API::update(const char* url, const char* key) {
  if (url == nullptr) return false;
  const std::string newKey = key == nullptr ? std::string() : std::string(key);
  std::lock_guard<std::mutex> guard(_lock);
  // An unchanged pair keeps the version, so repeating a load does not make the reporter rebuild.
  if (_url == url && _key == newKey) return false;
  _url = url;
  _key = newKey;
  ++_version;
  return true;
}

bool URLConfig::API::checkUpdated(std::string& url, std::string& key, int32_t& version) {
  // A disabled endpoint never reports a change; the caller's version stays behind until it is
  // enabled.
  if (!isEnabled()) return false;
  std::lock_guard<std::mutex> guard(_lock);
  // Example: the reporter holds 0, one update() makes the version 1, this call copies url and key
  // and sets the caller's version to 1, and the next call returns false.
  if (version == _version) return false;
  url = _url;
  key = _key;
  version = _version;
  return true;
}

void URLConfig::API::setPlainFallback(bool allowed) {
  std::lock_guard<std::mutex> guard(_lock);
  if (_plainFallback == allowed) return;
  _plainFallback = allowed;
  ++_version;
}

bool URLConfig::API::allowsPlainFallback() {
  std::lock_guard<std::mutex> guard(_lock);
  return _plainFallback;
}

bool URLConfig::API::empty() {
  std::lock_guard<std::mutex> guard(_lock);
  return _url.empty();
}

URLConfig::URLs& URLConfig::Vesko() {
  static URLs urls;
  return urls;
}

URLConfig::URLs& URLConfig::CDN() {
  static URLs urls;
  return urls;
}

URLConfig::API& URLConfig::RUM() {
  static API api;
  return api;
}

URLConfig::ImageMap& URLConfig::InGameResources() {
  static ImageMap images;
  return images;
}

bool URLConfig::load() {
  // Each candidate is judged by loading it in full; a copy that parses but yields no API-service
  // URL has already applied its other parts before the next place is tried.
  const std::string accepted = PathResolver::resource(
      "url_config.json",
      [](const std::string& candidate) { return load(_Util::readAllFile(candidate)); },
      PathResolver::CONFIG_FIRST);
  return !accepted.empty();
}

bool URLConfig::load(const std::string& text) {
  _Util::JsonDocument document;
  if (!_Util::parse(document, text)) return false;
  return load(static_cast<const rapidjson::Value&>(document));
}

bool URLConfig::load(const rapidjson::Value& root) {
  Vesko();
  CDN();
  bool result = false;
  if (root.IsObject()) {
    // Read for any object, so a document without the member turns offline start off.
    s_offlineStart.store(_Util::getMemberBool(root, "offline_start", false));
    const rapidjson::Value* urls = _Util::getMemberPtr(root, "urls");
    if (urls != nullptr && urls->IsObject()) {
      _update(Vesko(), *urls, "vesko");
      _update(CDN(), *urls, "cdn");
      // Only the API-service list decides the result; the CDN list may be empty.
      result = !Vesko().all().empty();
    }

    const rapidjson::Value* rum = _Util::getMemberPtr(root, "rum");
    if (rum != nullptr && rum->IsObject()) {
      // Holds the telemetry key: published to child processes, never logged.
      _Util::setEnvVar("QV_RUM_CONFIG_JSON", _Util::stringifyA(*rum, false).c_str());
      RUM().setEnable(_Util::getMemberBool(rum, "is_enable", false));
      // A missing url passes null and leaves the stored endpoint as it was; a missing key becomes
      // empty.
      RUM().update(_Util::getMemberString(rum, "url", nullptr),
                   _Util::getMemberString(rum, "key", ""));
      RUM().setPlainFallback(_Util::getMemberBool(rum, "allow_plain_fallback", true));
    }

    const rapidjson::Value* resources = _Util::getMemberPtr(root, "in_game_resource");
    const rapidjson::Value* images = _Util::getMemberPtr(resources, "images");
    if (images != nullptr && images->IsObject()) {
      ImageMap& map = InGameResources();
      // Entries are merged: names the document lacks keep their earlier paths, and non-string
      // values are skipped.
      for (const auto& member : images->GetObject()) {
        if (!member.value.IsString()) continue;
        map[std::string(member.name.GetString(), member.name.GetStringLength())] =
            std::string(member.value.GetString(), member.value.GetStringLength());
      }
    }
  }
  // optional: members it lacks keep their built-in paths
  (void)UpdateJSONs::getInstance().loadJSON(root);
  return result;
}

void URLConfig::_resetForTest() {
  Vesko().clear();
  CDN().clear();
  InGameResources().clear();
  RUM().setEnable(false);
  (void)RUM().update("", "");  // false when it had no address already
  RUM().setPlainFallback(true);
  UpdateJSONs::getInstance().clear();
  s_offlineStart.store(false);
}

bool URLConfig::offlineStart() { return s_offlineStart.load(); }

std::string URLConfig::resolveUpdateJSON(UPDATE u) {
  const UpdateJSONs& paths = UpdateJSONs::getInstance();
  switch (u) {
    case UPDATE::LAUNCHER:
      return paths.launcher;
    case UPDATE::APP_LOADER:
      return paths.app_loader;
    case UPDATE::APP_GAME:
      return paths.app_game;
    default:
      return std::string();
  }
}

RESULT_CODE URLConfig::downloadAndLoad(const CUpdateEnvironment& env, const char* remotePath,
                                       const std::string& savePath, int64_t timeoutSeconds) {
  // The callback always answers SUCCESS, so the walk over the Vesko candidates stops at the first
  // delivered body whether or not it loads.
  return DownloadUtil::downloadText(
      env, Vesko(), remotePath,
      [&savePath](const std::string& body, const std::string& url) {
        // Any delivered body settles the question: a rejected one is not
        // saved and the configuration already loaded stays in force.
        if (!load(body)) {
          _Util::Logger::debug("url config rejected %s", url.c_str());
        } else if (!savePath.empty() && !_Util::writeFile(body, savePath)) {
          _Util::Logger::debug("fail to save url config %s", savePath.c_str());
        }
        return SUCCESS;
      },
      timeoutSeconds);
}

}  // namespace Launcher
