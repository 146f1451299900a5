/*
 * Binds the three record strings to their keys under the JSON "update" object.
 */
#include "VersionRecord.h"

namespace Launcher {

CVersionRecord::CVersionRecord() {
  regist(name, "update", "name");
  regist(version, "update", "version");
  regist(path, "update", "path");
}

}  // namespace Launcher
