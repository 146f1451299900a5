#pragma once
// The files a launcher bundle ships that must each be a regular file of its
// own: the launcher reads, loads or starts every one of them, and a link, a
// folder, a FIFO or a device in the place of one breaks each later start. One
// list for the launcher's check of a package before its bundle is swapped and
// for zib-release before it publishes a launcher tree.

#include <string>

namespace _Util {

struct LauncherShippedFile {
  const char* path;  // below the bundle folder (the one holding Contents/)
  bool required;     // a bundle without it cannot start or cannot update itself
};

// Names the executable (CFBundleExecutable).
inline constexpr const char* kLauncherInfoPlist = "Contents/Info.plist";
// The folder of the executable the Info.plist names; the executable is shipped
// and required like the files below.
inline constexpr const char* kLauncherExecutableFolder = "Contents/MacOS/";

// The folders that hold them: each must be a folder itself, never a link to one
// (a link would lead outside the Contents folder that is swapped).
inline constexpr const char* kLauncherShippedFolders[] = {"Contents", "Contents/MacOS",
                                                          "Contents/Resources"};

// Every shipped file but the executable. The relaunch tool is optional: a
// package without one keeps the installed tool. release_keys.json is shipped
// only by a publisher who signs releases.
inline constexpr LauncherShippedFile kLauncherShippedFiles[] = {
    {kLauncherInfoPlist, true},
    {"Contents/MacOS/libexpapply.so", true},
    {"Contents/Resources/respawner", false},
    {"Contents/Resources/launcher_config.json", true},
    {"Contents/Resources/url_config.json", true},
    {"Contents/Resources/launcher_version.json", true},
    {"Contents/Resources/release_keys.json", false},
};

enum class ShippedFileFault {
  NONE,
  MISSING,      // required, and nothing is at its path
  NOT_REGULAR,  // something other than a regular file is at its path
  NOT_FOLDER,   // one of kLauncherShippedFolders is something other than a folder
};

struct ShippedFileProblem {
  ShippedFileFault fault = ShippedFileFault::NONE;
  std::string path;        // relative to the bundle folder
  const char* found = "";  // what is there instead ("a folder", "a symbolic link", ...)
};

// The first problem of the bundle folder `bundle` (ending with a slash): a
// folder of kLauncherShippedFolders that is there but no folder, then a file
// of kLauncherShippedFiles, then kLauncherExecutableFolder + `executable`,
// that is missing though required or is anything but a regular file. Links
// are never followed. fault NONE when everything holds.
[[nodiscard]] ShippedFileProblem findShippedFileProblem(const std::string& bundle,
                                                        const std::string& executable);

// Platform half: the fault of the single file `path` (links never followed);
// `*found` names what lies there instead of a regular file.
[[nodiscard]] ShippedFileFault shippedFileFault(const std::string& path, bool required,
                                                const char** found);
// Platform half: NOT_FOLDER when something other than a folder (a link to one
// included) is at `path`, else NONE (also when nothing is there).
[[nodiscard]] ShippedFileFault shippedFolderFault(const std::string& path, const char** found);

// One line for a person: "'<bundle><path>' is missing", "... is a folder, not
// a regular file" or "... is a symbolic link, not a folder". Empty for NONE.
std::string describeShippedFileProblem(const std::string& bundle, const ShippedFileProblem& p);

}  // namespace _Util
