/*
 * Builds each component's version record from its JSON file and checks it against one process-wide
 * installation check. The check lives in a function-local static: setInstallationCheck sets it,
 * and every constructor reads it. The constructor loads the record through loadFile, which
 * remembers the path so that save() later writes back to the same file. update copies a version
 * and an install folder name from another record, ready for that save.
 */
#include "VersionInfo.h"

#include "LauncherUtil.h"
#include "PathResolver.h"
#include "util/Logger.h"
#include "util/Util_File.h"

namespace Launcher {

namespace {

std::string _join(const std::string& dir, const char* fileName) {
  // An unresolved folder gives an empty path instead of the bare file name, which would resolve
  // against the working directory.
  return dir.empty() ? std::string() : dir + fileName;
}

CVersionInfo::InstallationCheck& _installationCheck() {
  // Constructed on first use, so a record made before setInstallationCheck still sees a defined,
  // empty check.
  static CVersionInfo::InstallationCheck check;
  return check;
}

}  // namespace

std::string CVersionInfo::recordFilePath(UPDATE u) {
  switch (u) {
    case UPDATE::LAUNCHER:
      return _join(PathResolver::LauncherResourcePath(), "launcher_version.json");
    case UPDATE::APP_LOADER:
      return _join(PathResolver::LauncherStoragePath(), "app_loader_version.json");
    case UPDATE::APP_GAME:
      // The game's record lives in the game's own update folder, not in the launcher's storage or
      // resources.
      return _join(getUpdatePath(UPDATE::APP_GAME), "app_game_version.json");
    default:
      return std::string();
  }
}

CVersionInfo::CVersionInfo(UPDATE u) : component(u) {
  if (u == UPDATE::NONE) return;

  // A missing or malformed record simply leaves the fields empty.
  (void)loadFile(recordFilePath(u));
  // A record file without a "name" field still gets a name, taken from the component itself.
  if (name.empty()) name = toString(u);

  // Without a main process nobody can confirm the installation: treat it as
  // unknown, so the component is installed anew rather than trusted.
  const InstallationCheck& confirms = _installationCheck();
  if (!confirms || !confirms(u, *this)) version.clear();
}

void CVersionInfo::setInstallationCheck(InstallationCheck check) {
  _installationCheck() = std::move(check);
}

RESULT_CODE CVersionInfo::loadFile(const std::string& file) {
  _Util::Logger::debug("load from file : %s", file.c_str());
  filePath = file;
  return CJsonMapper::loadFile(file);
}

bool CVersionInfo::update(const CVersionInfo& source, const char* installDir) {
  version = source.version;
  if (installDir != nullptr && *installDir != '\0') {
    path = _Util::getFileName(installDir, true);
  } else {
    path.clear();
  }
  return true;
}

bool CVersionInfo::save() { return CJsonMapper::save(filePath) == SUCCESS; }

}  // namespace Launcher
