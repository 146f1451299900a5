/*
 * Helpers the update steps share: resolving update folders, clearing and renaming files, checking
 * free space, and filling placeholders in configured text. A file that cannot be deleted is moved
 * aside under a numbered name that prepareTmpFile finds free. Renaming clears its destination that
 * way first. Each step returns its own RESULT_CODE, and disk shortages are also noted for the
 * error message.
 */
#include "LauncherUtil.h"

#include <ctime>

#include "Config.h"
#include "FailureDetail.h"
#include "PathResolver.h"
#include "VersionInfo.h"
#include "_const.h"
#include "rum/LogBuilder.h"
#include "util/Logger.h"
#include "util/Util_File.h"
#include "util/Util_String.h"
#include "util/Util_SysInfo.h"

namespace Launcher {

namespace {

// The callers below treat a path shorter than four characters as invalid.
bool _isShorterThan(const char* path, size_t length) { return _Util::strlen(path) < length; }

void _reportRenameFailure(const char* source, const char* destination) {
  RUM::LogFactory::error("FAIL_TO_RENAME_DST")
      .putValueString("src", source)
      .putValueString("dst", destination)
      .enQueue(false);
}

}  // namespace

// An empty cache counts as not yet computed, so a compute that returns an empty text runs again on
// every call.
const std::string& getCachedValue(std::string& cache, const std::function<std::string()>& compute) {
  if (cache.empty()) cache = compute();
  return cache;
}

std::string getUpdatePath(UPDATE u) {
  switch (u) {
    case UPDATE::LAUNCHER:
      return PathResolver::LauncherPath();
    case UPDATE::APP_LOADER:
      return PathResolver::app_loader_path();
    case UPDATE::APP_GAME:
      return PathResolver::app_game_path();
    // An unknown UPDATE value gives an empty path.
    default:
      return std::string();
  }
}

std::string getUpdatePathWithTrimSlash(UPDATE u) { return _Util::trimSlashes(getUpdatePath(u)); }

// Example: path "/g/a.bin", an empty suffix and count 3 try "/g/a.bin.tmp00", "...01" and "...02".
// A candidate that is a folder is skipped. Gives an empty text when every try fails or count is 0.
std::string prepareTmpFile(const char* path, const char* suffix, int count) {
  if (_isShorterThan(path, 4)) return std::string();
  const std::string base =
      std::string(path) + (_Util::strlen(suffix) == 0 ? std::string(".tmp") : std::string(suffix));
  for (int i = 0; i < count; ++i) {
    const std::string candidate = base + _Util::formatString("%02d", i);
    if (_Util::existsDirectory(candidate)) continue;
    // true exactly when nothing is left at the candidate
    if (_Util::removeFile(candidate)) return candidate;
  }
  return std::string();
}

RESULT_CODE tryToDeleteFile(const char* path) {
  if (_isShorterThan(path, 4)) return FAIL_TO_DELTE_INVALID_PATH;
  // A missing file counts as already deleted.
  if (!_Util::exists(path)) return SUCCESS;
  if (_Util::removeFile(path)) return SUCCESS;
  // In use or otherwise undeletable: move it out of the way instead.
  const std::string aside = prepareTmpFile(path, ".delete", 100);
  if (aside.empty()) return FAIL_TO_DEL_RESERVE;
  return _Util::renameFile(path, aside) ? SUCCESS : FAIL_TO_DEL_RENAME;
}

RESULT_CODE tryToRenameFile(const char* source, const char* destination) {
  if (source == nullptr || !_Util::exists(source)) return FAIL_TO_RENAME_NOT_EXIST_SRC_FILE;
  if (_isShorterThan(destination, 4)) return FAIL_TO_RENAME_INVALID_DST_PATH;
  // The destination is cleared first so the rename meets no file there. A failure to clear returns
  // the delete's own code.
  const RESULT_CODE cleared = tryToDeleteFile(destination);
  if (cleared != SUCCESS) return cleared;
  if (_Util::renameFile(source, destination)) return SUCCESS;
  _reportRenameFailure(source, destination);
  return FAIL_TO_RENAME_DST;
}

RESULT_CODE checkDiskFreeSpace(const CUpdateEnvironment& env, const char* directory,
                               uint64_t required) {
  if (_Util::strlen(directory) == 0) return INVALID_PARAM_DEST;
  (void)_Util::forceDirectory(directory);  // the first write reports
  // Checking for the folder after forceDirectory tells a folder that could not be made apart from
  // a lack of space.
  if (_Util::existsDirectory(directory)) {
    const uint64_t free = env.freeBytes(directory);
    if (free == _Util::kFreeBytesUnknown) {
      // a volume that does not tell is tried: a full one fails the write
      _Util::Logger::debug("Free space unknown, trying : %s", directory);
      return SUCCESS;
    }
    // Strict comparison: 100 bytes free with 100 required gives NOT_ENOUGH_DISK_FREE_SPACE.
    if (free > required) return SUCCESS;
    _Util::Logger::debug("Not Enough space %llu < %llu : %s", static_cast<unsigned long long>(free),
                         static_cast<unsigned long long>(required), directory);
    noteDiskShortage(directory, required, free);
    return NOT_ENOUGH_DISK_FREE_SPACE;
  }
  // A folder that could not be made gives FAIL_TO_CREATE_DIRECTORY when its path starts with the
  // launcher folder (case-insensitive compare), and FAIL_TO_INIT_STORAGE otherwise.
  const std::string launcherDir = getUpdatePathWithTrimSlash(UPDATE::LAUNCHER);
  if (_Util::strnicmp(directory, launcherDir.c_str(), launcherDir.size()) == 0) {
    return FAIL_TO_CREATE_DIRECTORY;
  }
  return FAIL_TO_INIT_STORAGE;
}

// Only the placeholders listed here are replaced; any other {{...}} stays as written.
// {{timestamp}} becomes the seconds since the epoch at the moment of the call.
void adjustReserveString(std::string& text) {
  const Config& config = Config::getInstance();
  _Util::replaceString(text, "{{clientId}}", config.clientId.c_str());
  _Util::replaceString(text, "{{brandId}}", config.brandId.c_str());
  _Util::replaceString(text, "{{brandName}}", config.name.c_str());
  _Util::replaceString(text, "{{pathId}}", config.pathId.c_str());
  _Util::replaceString(text, "{{siteId}}", config.siteId.c_str());
  _Util::replaceString(text, "{{language}}", config.language.c_str());
  _Util::replaceString(text, "{{environment}}", config.environment.c_str());
  _Util::replaceString(text, "{{architecture}}", config.arch.c_str());
  if (text.find("{{launcherVersion}}") != std::string::npos) {
    // Only built when asked for: the record is made on its first request.
    _Util::replaceString(text, "{{launcherVersion}}",
                         CVersionInfo::getInstance(UPDATE::LAUNCHER).version.c_str());
  }
  _Util::replaceString(text, "{{ciBuildVersion}}", _Const::CIBuildVersion);
  _Util::replaceString(text, "{{timestamp}}", static_cast<int64_t>(std::time(nullptr)));
  _Util::replaceString(text, "{{os}}", _Util::toLowerCase(_Util::getOSName()).c_str());
}

std::string adjustReserveString(const char* text) {
  // A null text gives an empty result instead of being copied.
  if (text == nullptr) return std::string();
  std::string out(text);
  adjustReserveString(out);
  return out;
}

}  // namespace Launcher
