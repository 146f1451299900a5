#include "UserCopy.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "PathResolver.h"
#include "VersionRecord.h"
#include "util/Logger.h"
#include "util/Util_File.h"
#include "util/Util_String.h"

namespace Bootstrap {

using Launcher::RESULT_CODE;
namespace PathResolver = Launcher::PathResolver;

namespace {

constexpr const char* kPartialPrefix = ".partial-";

std::string _versionIn(const std::string& bundle) {
  Launcher::CVersionRecord record;
  // no record: the version stays unknown
  (void)record.loadFile(bundle + "/Contents/Resources/launcher_version.json");
  return record.version;
}

std::string _recordedVersion(const std::string& recordPath) {
  Launcher::CVersionRecord record;
  (void)record.loadFile(recordPath);  // no record: the version stays unknown
  return record.version;
}

bool _writeRecord(const std::string& recordPath, const std::string& version) {
  Launcher::CVersionRecord record;
  record.name = "launcher";
  record.version = version;
  const std::string partial =
      _Util::getParentPath(recordPath) + kPartialPrefix + std::to_string(::getpid()) + ".record";
  if (record.save(partial) != Launcher::SUCCESS) return false;
  if (!_Util::replaceFile(partial, recordPath)) {
    (void)_Util::removeFile(partial);  // a leftover is harmless
    return false;
  }
  return true;
}

// `pidText` starts with a process id (digits, then anything).
bool _processAlive(const std::string& pidText) {
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(pidText.c_str(), &end, 10);
  if (errno != 0 || end == pidText.c_str() || pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Leftovers of a bootstrap killed while copying: .partial-<pid>* of ended pids.
void _removeStalePartials(const std::string& folder) {
  const std::string prefix = kPartialPrefix;
  std::vector<std::string> stale;
  std::error_code error;
  std::filesystem::directory_iterator entry(folder, error);
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!_processAlive(name.substr(prefix.size()))) stale.push_back(folder + name);
  }
  for (const std::string& path : stale) {
    if (!_Util::removeDirectory(path)) continue;
    (void)_Util::removeFile(path);  // a leftover is harmless
  }
}

// Reports a symbolic link at `path` (trailing slashes ignored), which a copy
// must not be made through; false when none is there.
bool _isReportedLink(const std::string& path) {
  const std::string entry = _Util::trimSlashes(path);
  struct stat info;
  if (::lstat(entry.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return false;
  _Util::_onFileError(
      "userCopy", ELOOP,
      (entry + " is a symbolic link; the launcher is not copied through it").c_str());
  return true;
}

// Copies the shipped bundle's Contents to `paths.bundle`: into a new bundle
// when none is `present`, else in the place of its Contents (the storage
// stays). On failure `paths.bundle` is as it was and no temporary is left.
RESULT_CODE _copyShippedContents(const std::string& shippedBundle, const UserCopyPaths& paths,
                                 bool present) {
  const std::string partial = paths.folder + kPartialPrefix + std::to_string(::getpid());
  (void)_Util::removeDirectory(partial);  // a leftover is harmless
  if (!_Util::forceDirectory(partial)) return Launcher::FAIL_TO_CREATE_DIRECTORY;
  if (!_Util::copyFile(shippedBundle + "/Contents", partial + "/Contents")) {
    (void)_Util::removeDirectory(partial);  // a leftover is harmless
    return Launcher::FAIL_TO_COPY;
  }

  RESULT_CODE r = Launcher::SUCCESS;
  if (present) {
    // the copy's storage (game client, records) stays; only Contents changes
    if (!_Util::replaceFile(partial + "/Contents", paths.bundle + "/Contents"))
      r = Launcher::FAIL_TO_REPLACE_FILE;
  } else if (!_Util::renameFile(partial, paths.bundle) &&
             !_Util::existsDirectory(paths.bundle + "/Contents")) {
    r = Launcher::FAIL_TO_REPLACE_FILE;
  }
  (void)_Util::removeDirectory(partial);  // a leftover is harmless
  return r;
}

}  // namespace

std::string shippedBundleFor(const std::string& programFolder) {
  const std::string bin = _Util::trimSlashes(programFolder);
  if (bin.empty()) return std::string();
  const std::string prefix = _Util::getParentPath(bin);
  if (prefix.empty()) return std::string();
  return prefix + kSystemBundleFolder + "/" + kBundleName;
}

bool isShippedBundle(const std::string& bundlePath) {
  const std::string bundle = _Util::trimSlashes(bundlePath);
  if (_Util::getFileName(bundle, true) != kBundleName) return false;
  const std::string folder = _Util::trimSlashes(_Util::getParentPath(bundle));
  const std::string expected = std::string("/") + kSystemBundleFolder;
  return folder.size() >= expected.size() &&
         folder.compare(folder.size() - expected.size(), expected.size(), expected) == 0;
}

// read from the environment at each call (the bootstrap asks once), through the
// platform half of PathResolver alone: the bootstrap links no launcher core
std::string userFolder() {
  const std::string root = PathResolver::_platformAppDataRoot();
  return root.empty() ? root : root + "zib-launcher/";
}

UserCopyPaths::UserCopyPaths(const std::string& folderPath)
    : folder(folderPath),
      bundle(folderPath + kBundleName),
      record(folderPath + "shipped_launcher_version.json") {}

RESULT_CODE ensureUserCopy(const std::string& shippedBundle, const UserCopyPaths& paths,
                           RESULT_CODE* refreshFailure) {
  if (refreshFailure != nullptr) *refreshFailure = Launcher::SUCCESS;
  const std::string shippedVersion = _versionIn(shippedBundle);
  if (shippedVersion.empty()) return Launcher::INVALID_FILE;
  if (_isReportedLink(paths.folder)) return Launcher::INVALID_PARAM_DEST;
  if (!_Util::forceDirectory(paths.folder)) return Launcher::FAIL_TO_CREATE_DIRECTORY;
  if (_isReportedLink(paths.bundle) || _isReportedLink(paths.bundle + "/Contents"))
    return Launcher::INVALID_PARAM_DEST;
  _removeStalePartials(paths.folder);

  const bool present = _Util::existsDirectory(paths.bundle + "/Contents");
  if (present) {
    const std::string userVersion = _versionIn(paths.bundle);
    const std::string copiedFrom = _recordedVersion(paths.record);
    if (userVersion == shippedVersion) {
      // unwritten: the next start compares again
      if (copiedFrom != shippedVersion) (void)_writeRecord(paths.record, shippedVersion);
      return Launcher::SUCCESS;
    }
    if (!copiedFrom.empty() && copiedFrom == shippedVersion) {
      _Util::Logger::debug("keeping the launcher %s (made from %s)", userVersion.c_str(),
                           copiedFrom.c_str());
      return Launcher::SUCCESS;
    }
  }

  const RESULT_CODE r = _copyShippedContents(shippedBundle, paths, present);
  if (r != Launcher::SUCCESS) {
    const std::string olderVersion = present ? _versionIn(paths.bundle) : std::string();
    if (olderVersion.empty()) return r;
    // the record stays as it was: the next start tries again
    _Util::Logger::debug("keeping the launcher %s: %s could not replace it (%s)",
                         olderVersion.c_str(), shippedVersion.c_str(), Launcher::toString(r));
    if (refreshFailure != nullptr) *refreshFailure = r;
    return Launcher::SUCCESS;
  }

  _Util::Logger::debug("launcher %s copied to %s", shippedVersion.c_str(), paths.bundle.c_str());
  // unwritten: the next start compares again
  (void)_writeRecord(paths.record, shippedVersion);
  return Launcher::SUCCESS;
}

}  // namespace Bootstrap
