/*
 * Fills the IDFactory singleton's run and machine identifiers, exports them to the environment for
 * child processes, and writes both into the telemetry common values.
 */
#include "rum/IDFactory.h"

#include "Util_SysInfo.h"
#include "rum/LogBuilder.h"

namespace RUM {

void IDFactory::init() {
  _initUIDValue(runId, "QV_RUM_PUID", "$PUID", [] { return _Util::genUUIDBase64(); });
  _initUIDValue(machineId, "QV_RUM_UUID", "$UUID", [] { return _loadUUID(); });
}

std::string IDFactory::_loadUUID() { return _Util::getOSUUID(); }

void IDFactory::_initUIDValue(std::string& target, const char* envName, const char* key,
                              const Generator& generator) {
  // An identifier that is already set is neither regenerated nor exported again; an empty
  // generator leaves it empty.
  if (target.empty()) {
    if (generator) target = generator();
    _Util::setEnvVar(envName, target.c_str());
  }
  CommonValues()[key] = target;
}

}  // namespace RUM
