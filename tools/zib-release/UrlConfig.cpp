/*
 * Checks base URLs given to the release tool and renders the launcher's URL configuration as JSON
 * indented by four spaces. normalizeBaseUrl accepts only http or https URLs that have a host and
 * no spaces, control characters, query or fragment, and it strips trailing slashes. urlConfigJson
 * writes the URL lists, the rum block, and one manifest request path per component for the
 * configured channel.
 */
#include "UrlConfig.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "CdnLayout.h"

namespace ZibRelease {
namespace {

using TWriter = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

void _string(TWriter& w, const std::string& s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

void _list(TWriter& w, const char* key, const std::vector<std::string>& values) {
  w.Key(key);
  w.StartArray();
  for (const std::string& v : values) _string(w, v);
  w.EndArray();
}

// rfind starting at position 0 can only match at the start.
bool _startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

bool normalizeBaseUrl(const std::string& url, std::string* out, std::string* error) {
  size_t hostStart;
  if (_startsWith(url, "http://")) {
    hostStart = 7;
  } else if (_startsWith(url, "https://")) {
    hostStart = 8;
  } else {
    *error = "'" + url + "' is not an http:// or https:// URL";
    return false;
  }
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) {
      *error = "'" + url + "' holds a space or control character";
      return false;
    }
  }
  if (url.find_first_of("?#") != std::string::npos) {
    *error = "'" + url + "' holds a query or fragment; a base URL is followed by paths";
    return false;
  }
  std::string s = url;
  while (s.size() > hostStart && s.back() == '/') s.pop_back();
  if (s.size() == hostStart || s[hostStart] == '/') {
    *error = "'" + url + "' names no host";
    return false;
  }
  *out = s;
  return true;
}

std::string urlConfigJson(const SUrlConfig& config) {
  rapidjson::StringBuffer buffer;
  TWriter w(buffer);
  w.SetIndent(' ', 4);
  w.StartObject();
  w.Key("urls");
  w.StartObject();
  // The API URLs go under the key "vesko".
  _list(w, "vesko", config.api);
  _list(w, "cdn", config.cdn);
  w.EndObject();
  w.Key("rum");
  w.StartObject();
  w.Key("is_enable");
  // "url" and "key" are written only when a rum URL is set; allow_plain_fallback is always
  // written.
  w.Bool(!config.rumUrl.empty());
  if (!config.rumUrl.empty()) {
    w.Key("url");
    _string(w, config.rumUrl);
    w.Key("key");
    _string(w, config.rumKey);
  }
  w.Key("allow_plain_fallback");
  w.Bool(config.allowPlainFallback);
  w.EndObject();
  w.Key("updates");
  w.StartObject();
  for (EComponent c : {EComponent::Launcher, EComponent::AppLoader, EComponent::AppGame}) {
    w.Key(CdnLayout::componentName(c));
    _string(w, CdnLayout::manifestRequestPath(c, config.channel));
  }
  w.EndObject();
  // The key is written only when set, never as false.
  if (config.offlineStart) {
    w.Key("offline_start");
    w.Bool(true);
  }
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

}  // namespace ZibRelease
