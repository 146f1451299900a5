#include "ZipStaging.h"

#include <set>
#include <utility>
#include <vector>

#include "PatchApply.h"
#include "rum/LogBuilder.h"
#include "util/AutoBackupPath.h"
#include "util/Logger.h"
#include "util/Util_File.h"

namespace Launcher {

namespace {

using _Util::SafeKind;

constexpr const char* kStagingSuffix = ".zip-staging";
constexpr const char* kJournalSuffix = ".zip-journal";
// The journal's whole text: the staging folder is complete and checked.
constexpr const char* kJournalText = "commit\n";
const char* const kApiCommit = "_commitStaged";

std::function<void(const char*)>& _stepHook() {
  static std::function<void(const char*)> hook;
  return hook;
}

void _step(const char* name) {
  if (_stepHook()) _stepHook()(name);
}

std::string _parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::vector<std::string> _namesIn(const std::string& folder) {
  std::vector<std::string> names;
  (void)_Util::listNames(folder, names);  // unreadable: no names
  return names;
}

// Every staged folder whose counterpart in the install folder exists must be
// a real folder there: the package never writes through a link.
RESULT_CODE _checkTargets(const std::string& staging, const std::string& install,
                          const std::string& relative) {
  for (const std::string& name : _namesIn(staging + relative)) {
    const std::string path = relative + name;
    if (_entryKindAt(staging + path) != SafeKind::DIRECTORY) continue;
    const SafeKind target = _entryKindAt(install + path);
    if (target == SafeKind::SYMLINK) {
      _Util::Logger::debug("staged %s: its folder is a link in %s", path.c_str(), install.c_str());
      RUM::LogFactory::error("unzipError")
          .putValueString("result", toString(FAIL_TO_UNZIP))
          .putValueString("api", kApiCommit)
          .putValueString("fn", path + "/")
          .enQueue(false);
      return FAIL_TO_UNZIP;
    }
    if (target != SafeKind::DIRECTORY) continue;
    const RESULT_CODE r = _checkTargets(staging, install, path + "/");
    if (r != SUCCESS) return r;
  }
  return SUCCESS;
}

// Moves what is left in the staging folder into the install folder; safe to
// run again after an interruption (what was moved is no longer staged).
bool _moveStaged(const std::string& staging, const std::string& install,
                 const std::string& relative, std::set<std::string>& touched) {
  bool ok = true;
  for (const std::string& name : _namesIn(staging + relative)) {
    const std::string path = relative + name;
    const std::string from = staging + path;
    const std::string to = install + path;
    const SafeKind kind = _entryKindAt(from);
    const SafeKind target = _entryKindAt(to);
    if (kind == SafeKind::DIRECTORY && target == SafeKind::DIRECTORY) {
      (void)_letOwnerWrite(from);  // attributes only
      ok = _moveStaged(staging, install, path + "/", touched) && ok;
      continue;
    }
    if (target == SafeKind::DIRECTORY)
      (void)_Util::removeDirectory(to);  // a leftover is harmless
    else if (target != SafeKind::NONE && kind == SafeKind::DIRECTORY)
      (void)_Util::removeFile(to);  // a leftover is harmless
    _step("move");
    if (_renameOnto(from, to)) {
      touched.insert(install + relative);
    } else {
      _Util::Logger::debug("staged %s cannot be moved into place", path.c_str());
      ok = false;
    }
  }
  return ok;
}

// Completes the journalled move; the journal goes once everything is in place
// and on disk.
bool _completeJournalled(const std::string& installDir) {
  const std::string staging = stagingFolderOf(installDir);
  std::set<std::string> touched;
  const bool moved = _moveStaged(staging, installDir, "", touched);
  // best effort: the state is already consistent
  for (const std::string& folder : touched) (void)_syncToDisk(folder);
  const std::string journal = stagingJournalOf(installDir);
  (void)_Util::removeFile(journal);          // a leftover is harmless
  (void)_syncToDisk(_parentOf(installDir));  // best effort: the state is already consistent
  (void)_Util::removeDirectory(staging);     // a leftover is harmless
  return moved;
}

}  // namespace

std::string stagingFolderOf(const std::string& installDir) {
  return _Util::trimSlashes(installDir) + kStagingSuffix + "/";
}

std::string stagingJournalOf(const std::string& installDir) {
  return _Util::trimSlashes(installDir) + kJournalSuffix;
}

void _setStagingStepHook(std::function<void(const char* step)> hook) {
  _stepHook() = std::move(hook);
}

bool recoverStagedPackage(const std::string& installDir) {
  if (installDir.empty()) return true;
  const std::string staging = stagingFolderOf(installDir);
  const std::string journal = stagingJournalOf(installDir);
  if (_Util::existsFile(journal)) {
    _Util::Logger::debug("complete the staged package of %s", installDir.c_str());
    (void)_completeJournalled(installDir);  // a failed move is tried again at the next start
  } else if (_entryKindAt(staging) != SafeKind::NONE) {
    _Util::Logger::debug("drop the unfinished staging folder %s", staging.c_str());
    // a leftover is harmless
    if (!_Util::removeDirectory(staging)) (void)_Util::removeFile(staging);
  }
  return !_Util::existsFile(journal) && _entryKindAt(staging) == SafeKind::NONE;
}

namespace {

// applyZipStaged and applyFullZipStaged; `full` runs `beforeMove` once the
// journal is written, instead of checking the install folder's links.
RESULT_CODE _applyStaged(const CUpdateEnvironment& env, const std::string& package,
                         const std::string& installDir, const KeptEntries& kept, bool full,
                         const std::function<void()>& beforeMove) {
  (void)recoverStagedPackage(installDir);  // what cannot be recovered is dropped
  const std::string staging = stagingFolderOf(installDir);
  if (!_Util::forceDirectory(staging)) return FAIL_TO_CREATE_DIRECTORY;

  // every staged file and folder is on disk before the journal that makes the
  // next start complete the move is written
  RESULT_CODE r = PatchApply::unzip(env, package, staging, kept);
  if (r == SUCCESS) r = PatchApply::flushToDisk(env, staging);
  if (r == SUCCESS && !full) r = _checkTargets(staging, installDir, "");
  if (r == SUCCESS) _step("staged");
  if (r == SUCCESS &&
      _Util::writeFileDurably(stagingJournalOf(installDir), kJournalText, 0600) != 0)
    r = FAIL_TO_WRITE_FILE;
  if (r != SUCCESS) {
    (void)_Util::removeDirectory(staging);  // a leftover is harmless
    return r;
  }
  // from here on the package counts as installed: a crash is completed later
  if (full && beforeMove) beforeMove();
  return _completeJournalled(installDir) ? SUCCESS : FAIL_TO_RENAME_FILE;
}

}  // namespace

RESULT_CODE applyZipStaged(const CUpdateEnvironment& env, const std::string& package,
                           const std::string& installDir, const KeptEntries& kept) {
  return _applyStaged(env, package, installDir, kept, false, nullptr);
}

RESULT_CODE applyFullZipStaged(const CUpdateEnvironment& env, const std::string& package,
                               const std::string& installDir, const KeptEntries& kept,
                               const std::function<void()>& beforeMove) {
  return _applyStaged(env, package, installDir, kept, true, beforeMove);
}

// ---- for the streaming install (StreamingUnpack.h) ----
RESULT_CODE commitStagedFolder(const CUpdateEnvironment& env, const std::string& installDir,
                               const std::function<void()>& beforeMove) {
  if (PatchApply::flushToDisk(env, stagingFolderOf(installDir)) != SUCCESS)
    return FAIL_TO_WRITE_FILE;
  _step("staged");
  if (_Util::writeFileDurably(stagingJournalOf(installDir), kJournalText, 0600) != 0)
    return FAIL_TO_WRITE_FILE;
  // from here on the package counts as installed: a crash is completed later
  if (beforeMove) beforeMove();
  return _completeJournalled(installDir) ? SUCCESS : FAIL_TO_RENAME_FILE;
}
// ---- end of the streaming install's part ----

}  // namespace Launcher
