/*
 * Checks a component's version folder against the layout the launcher expects. The folder has
 * already been scanned into a tree keyed by relative path, and checkComponentFolder picks one
 * checker per component. The launcher checker checks the tree's shape first, then reads the
 * bundle's Info.plist and version record from disk. The app loader checker reads the game client's
 * Info.plist, and the game checker only looks at names. Every failure answers false with one
 * message that names the path and says what the launcher would do with it.
 */
#include "ComponentRules.h"

#include <rapidjson/document.h>

#include "AppBundle.h"
#include "FileErrors.h"
#include "util/FileName.h"
#include "util/LauncherBundleFiles.h"
#include "util/Util_File.h"

namespace ZibRelease {
namespace {

constexpr const char* kLauncherRecord = "Contents/Resources/launcher_version.json";
constexpr const char* kGameExecutable = "Contents/MacOS/Korrin";
constexpr const char* kGameInfoPlist = "Contents/Info.plist";
// Cap on each Info.plist and version record read here; a larger file fails with fileOk's EFBIG
// wording, "is larger than expected".
constexpr size_t kMaxRecordSize = 64 * 1024;

// True only when the path is in the tree and has that kind; a missing path and a path of another
// kind both answer false.
bool _isKind(const TTree& tree, const char* path, EKind kind) {
  auto it = tree.find(path);
  return it != tree.end() && it->second.kind == kind;
}

// Why the launcher cannot live with `fault`: follows the line naming the path.
const char* _consequence(_Util::ShippedFileFault fault) {
  // The text is appended straight after the problem description, which is why it starts with "; ".
  return fault == _Util::ShippedFileFault::MISSING
             ? "; a launcher bundle without it cannot start or update itself"
             : "; the launcher reads, loads or starts it as a file of the bundle's own and "
               "refuses a package that holds anything else there";
}

// The files of the bundle the launcher reads, loads or starts: there, and
// each a regular file; Info.plist naming a plain executable name.
bool _checkShippedFiles(const std::string& root, std::string* error) {
  const std::string bundle = root + "/";
  const std::string plistPath = bundle + _Util::kLauncherInfoPlist;
  const char* found = "";
  // The Info.plist is checked on its own first, because the executable the remaining checks need
  // is named inside it.
  const _Util::ShippedFileFault plistFault = _Util::shippedFileFault(plistPath, true, &found);
  if (plistFault != _Util::ShippedFileFault::NONE) {
    _Util::ShippedFileProblem problem;
    problem.fault = plistFault;
    problem.path = _Util::kLauncherInfoPlist;
    problem.found = found;
    *error = _Util::describeShippedFileProblem(bundle, problem) + _consequence(plistFault);
    return false;
  }
  std::string plist, executable;
  if (!fileOk(_Util::readFileWithLimit(plistPath, kMaxRecordSize, plist), "cannot read", plistPath,
              error))
    return false;
  // A plist that names no executable, or names something that is not a plain file name, is refused
  // before that name is joined to the bundle path.
  if (!RESPAWNER::parseBundleExecutable(plist, executable) || !_Util::isPlainFileName(executable)) {
    *error = "'" + plistPath +
             "' names no executable of Contents/MacOS/ as its CFBundleExecutable; the launcher "
             "starts the program it names";
    return false;
  }
  // With the executable known, one call checks the rest of the shipped files, and only the first
  // problem it finds is reported.
  const _Util::ShippedFileProblem problem = _Util::findShippedFileProblem(bundle, executable);
  if (problem.fault == _Util::ShippedFileFault::NONE) return true;
  *error = _Util::describeShippedFileProblem(bundle, problem) + _consequence(problem.fault);
  return false;
}

bool _checkLauncher(const std::string& root, const TTree& tree, const std::string& version,
                    std::string* error) {
  // Keys without a slash are the folder's top-level entries; anything there other than Contents
  // fails, such as a stray ".DS_Store" at the root.
  for (const auto& [path, node] : tree) {
    if (path.find('/') == std::string::npos && path != "Contents") {
      *error = "'" + root + "' holds '" + path +
               "' beside Contents; a launcher version folder is the bundle and holds only "
               "Contents/ (the launcher replaces nothing else of itself)";
      return false;
    }
  }
  // The shape checks run before any file is read, so a folder without the bundle structure gets
  // this message rather than a read error.
  if (!_isKind(tree, "Contents", EKind::Dir) || !_isKind(tree, "Contents/MacOS", EKind::Dir)) {
    *error = "'" + root + "' is no launcher bundle: Contents/MacOS/ is missing";
    return false;
  }
  if (!_checkShippedFiles(root, error)) return false;
  const std::string recordPath = root + "/" + kLauncherRecord;
  // The record must be a regular file in the tree, not a link or a folder, before it is read from
  // disk.
  if (!_isKind(tree, kLauncherRecord, EKind::File)) {
    *error = "'" + recordPath + "' is missing; the launcher reads its own version from it";
    return false;
  }
  std::string text;
  if (!fileOk(_Util::readFileWithLimit(recordPath, kMaxRecordSize, text), "cannot read", recordPath,
              error))
    return false;
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  const rapidjson::Value* recorded = nullptr;
  // A parse error, a root that is not an object, a missing or non-object "update", or a non-string
  // "version" all leave recorded null and lead to the single error below.
  if (!doc.HasParseError() && doc.IsObject()) {
    auto update = doc.FindMember("update");
    if (update != doc.MemberEnd() && update->value.IsObject()) {
      auto v = update->value.FindMember("version");
      if (v != update->value.MemberEnd() && v->value.IsString()) recorded = &v->value;
    }
  }
  if (recorded == nullptr) {
    *error = "'" + recordPath + "' has no \"update\".\"version\" text";
    return false;
  }
  const std::string recordedVersion(recorded->GetString(), recorded->GetStringLength());
  // This is an exact text comparison: a record saying "1.2" does not match a published version
  // "1.2.0".
  if (recordedVersion != version) {
    *error = "'" + recordPath + "' names version '" + recordedVersion + "', not '" + version +
             "'; a launcher that does not know its own version updates itself at every start";
    return false;
  }
  return true;
}

bool _checkAppLoader(const std::string& root, const TTree& tree, std::string* error) {
  auto it = tree.find(kGameExecutable);
  // 0100 is the owner's execute bit and it is the only bit tested, so a file executable only by
  // its group or by others is refused.
  if (it == tree.end() || it->second.kind != EKind::File || (it->second.mode & 0100) == 0) {
    *error = "'" + root + "/" + kGameExecutable +
             "' is missing or not executable; an app loader version folder is the content "
             "of the game client bundle (Korrin.app)";
    return false;
  }
  // The launcher installs the bundle under its own bundle's name, so only the
  // Info.plist can lead it to Korrin.
  const std::string plistPath = root + "/" + kGameInfoPlist;
  std::string plist, executable;
  // A plist that is missing, unreadable, unparsable or names another executable ends with the
  // message below.
  if (!_isKind(tree, kGameInfoPlist, EKind::File) ||
      !fileOk(_Util::readFileWithLimit(plistPath, kMaxRecordSize, plist), "cannot read", plistPath,
              error) ||
      !RESPAWNER::parseBundleExecutable(plist, executable) || executable != "Korrin") {
    *error = "'" + plistPath +
             "' must name Korrin as its CFBundleExecutable: the launcher installs the game "
             "client under another folder name and starts what the Info.plist names";
    return false;
  }
  return true;
}

bool _checkGame(const std::string& root, const TTree& tree, std::string* error) {
  // Each name is looked up as a whole tree path, so only top-level entries match: "windows" fails
  // while "data/windows" passes.
  static const char* const kReserved[] = {"app_game_version.json", "KD.Storage", "windows", ".rum"};
  for (const char* name : kReserved) {
    if (tree.count(name) != 0) {
      *error = "'" + root + "/" + name +
               "' is a name the launcher keeps for itself in the game folder; remove it from "
               "the release";
      return false;
    }
  }
  return true;
}

}  // namespace

bool checkComponentFolder(EComponent component, const std::string& root, const TTree& tree,
                          const std::string& version, std::string* error) {
  // Each known component returns from its own case; the return after the switch only answers false
  // for a value outside them.
  switch (component) {
    case EComponent::Launcher:
      return _checkLauncher(root, tree, version, error);
    case EComponent::AppLoader:
      return _checkAppLoader(root, tree, error);
    case EComponent::AppGame:
      return _checkGame(root, tree, error);
  }
  return false;
}

}  // namespace ZibRelease
