#pragma once
// The identity of this launcher installation, read once at start-up from
// "launcher_config.json" in the bundle's resources, validated and normalised,
// and afterwards only read (from any thread, without locking).

#include <string>

#include "JsonMapper.h"
#include "_base.h"
#include "util/Util.h"

namespace Launcher {

class Config : public CJsonMapper, public _Util::TSingletone<Config> {
 public:
  Config();

  // The base load (non-empty strings of section "config" replace the fields),
  // then: INVALID_BRAND without a brandId; INVALID_ENVIRONMENT (zone NONE)
  // for an environment other than live, uat or test in any letter case.
  // On success environment is "live", "uat" or "test", brandId is upper-cased,
  // name defaults to brandId, language to "en", and storageName is derived.
  // After a failure the fields hold the file's values unnormalised.
  RESULT_CODE load(const Reader& reader) override;

  bool isLive() const { return zone == Zone::LIVE; }

  int zone = Zone::NONE;
  std::string brandId;
  std::string clientId;
  std::string siteId;
  std::string pathId;
  std::string arch;
  std::string environment;
  std::string name;
  std::string language;
  std::string tag;
  // pathId when set; else clientId, followed outside live by "_UAT"/"_TEST".
  std::string storageName;
};

}  // namespace Launcher
