// The URL configuration document ("url_config.json") for given base URLs:
// the API service and CDN fallback lists, the telemetry endpoint and the
// request paths of the three manifests in the CDN layout of CdnLayout.h.
#pragma once

#include <string>
#include <vector>

namespace ZibRelease {

struct SUrlConfig {
  std::vector<std::string> api;  // in order of preference
  std::vector<std::string> cdn;
  std::string rumUrl;  // empty: telemetry off
  std::string rumKey;
  // "rum"."allow_plain_fallback": whether the launcher may retry a failed
  // https post to the collector over plain http (which sends the key in the
  // clear). Written as false unless asked for.
  bool allowPlainFallback = false;
  // The channel whose manifests the update paths name (CdnLayout.h).
  std::string channel = "live";
  // "offline_start": whether a launcher that cannot check for updates may
  // start the installed game as it is. Written only when true.
  bool offlineStart = false;
};

// Checks an http(s) base URL and drops its trailing slashes (the launcher
// appends paths that begin with one). False with `error` set for anything
// else: another scheme, no host, spaces, control characters, a query or
// fragment.
bool normalizeBaseUrl(const std::string& url, std::string* out, std::string* error);

// The document, pretty-printed, with a final newline.
std::string urlConfigJson(const SUrlConfig& config);

}  // namespace ZibRelease
