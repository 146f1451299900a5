#pragma once
// The two identifiers every telemetry record carries: the machine's hardware
// UUID and a fresh identifier for this run of the launcher. Both are exported
// to the environment (QV_RUM_UUID, QV_RUM_PUID) so that the processes the
// launcher starts inherit them, and published as the common values "$UUID" and
// "$PUID". Nothing is stored on disk.

#include <functional>
#include <string>

#include "Util.h"

namespace RUM {

class IDFactory : public _Util::TSingletone<IDFactory> {
 public:
  using Generator = std::function<std::string()>;

  // The hardware UUID (36 characters) or empty when the machine has none.
  std::string machineId;
  // Base64 of a random UUID's 16 bytes (24 characters) or empty when the
  // generator failed.
  std::string runId;

  const std::string& getPUID() const { return runId; }
  const std::string& getUUID() const { return machineId; }

  // Fills the empty identifiers and publishes both. Runs on the thread that
  // starts the reporter, before its worker exists; a second call generates
  // nothing new and only writes the common values again.
  void init();

  // The machine's hardware UUID text; empty when there is none.
  static std::string _loadUUID();
  // When `target` is empty: fills it from `generator` and exports it as
  // `envName`. Always: writes `target` as the common value `key`.
  static void _initUIDValue(std::string& target, const char* envName, const char* key,
                            const Generator& generator);
};

}  // namespace RUM
