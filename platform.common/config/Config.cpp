/*
 * Binds Config's string fields to keys of the "config" section. After the generic load it
 * validates and normalises them and derives storageName.
 */
#include "Config.h"

#include "util/Util_String.h"

namespace Launcher {

Config::Config() {
  regist(brandId, "config", "brandId");
  regist(clientId, "config", "clientId");
  regist(siteId, "config", "siteId");
  regist(pathId, "config", "pathId");
  regist(arch, "config", "arch");
  regist(environment, "config", "environment");
  regist(name, "config", "name");
  regist(language, "config", "language");
  regist(tag, "config", "tag");
}

RESULT_CODE Config::load(const Reader& reader) {
  const RESULT_CODE loaded = CJsonMapper::load(reader);
  if (loaded != SUCCESS) return loaded;
  if (brandId.empty()) return INVALID_BRAND;

  // An absent environment means live; otherwise the text decides, so "UAT" gives zone UAT and
  // environment is rewritten as "uat".
  zone = environment.empty() ? Zone::LIVE : Zone::toValue(environment.c_str());
  if (zone == Zone::NONE) return INVALID_ENVIRONMENT;
  environment = Zone::toString(zone);

  brandId = _Util::toUpperCase(brandId);
  if (name.empty()) name = brandId;
  if (language.empty()) language = "en";

  const std::string suffix =
      zone == Zone::LIVE ? std::string() : "_" + _Util::toUpperCase(environment);
  // Example: clientId "abc" in uat with no pathId gives "abc_UAT"; in live just "abc"; any pathId
  // wins outright.
  storageName = !pathId.empty() ? pathId : clientId + suffix;
  return SUCCESS;
}

}  // namespace Launcher
