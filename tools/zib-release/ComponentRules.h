// What each component's version folder must look like, so that the package
// installs where the launcher puts it:
// - launcher: the launcher bundle (the folder ZIB.launcher.app): only
//   "Contents/" at the root, with "Contents/MacOS/", the files the bundle
//   ships (util/LauncherBundleFiles.h: Info.plist naming the executable, the
//   executable, the patch library, the configurations) there and each a
//   regular file, and the bundle's own version record
//   "Contents/Resources/launcher_version.json" naming the version being
//   published (the launcher unpacks the package and swaps its Contents folder;
//   it refuses a package whose shipped files are not so, and a record with
//   another version would update it again at every start).
// - app_loader: the content of the game client bundle (Korrin.app): its
//   executable "Contents/MacOS/Korrin" at the root.
// - app_game: the game content, installed as it is; the names the launcher
//   keeps for itself in the game folder ("app_game_version.json",
//   "KD.Storage", "windows", ".rum") must not be part of it.
#pragma once

#include <string>

#include "CdnLayout.h"
#include "ReleaseTree.h"

namespace ZibRelease {

// Checks the folder `root` (scanned as `tree`) as `version` of `component`.
// False with the reason in `error`.
bool checkComponentFolder(EComponent component, const std::string& root, const TTree& tree,
                          const std::string& version, std::string* error);

}  // namespace ZibRelease
