#pragma once
// Where everything lives on disk: the launcher bundle and the writable storage
// inside it, the per-product data folder under the user's application-data
// folder, the temporary work folder of updates, and the places where a named
// resource file may be found.
//
// Directory results end with exactly one slash; a query that cannot find
// anything answers with the empty text, never an error. Every cached query is
// computed once on first use (thread-safe) and keeps its first non-empty answer
// for the rest of the process; an empty answer is computed again on the next
// call. The queries built from the launcher configuration (resolve_path_id,
// PersistStoragePath, KDStoragePath, app_game_path, QVTmpPath) must not be
// asked for before `Config` is loaded.

#include <functional>
#include <string>

namespace Launcher {
namespace PathResolver {

// Where `resource` looks for a named file, and in which order. Callers may pass
// any number: values outside this list search as DEFAULT.
enum Type : int {
  DEFAULT = 0,       // persist storage, then the bundle's resources
  CONFIG_FIRST = 1,  // launcher configuration folder, then the bundle's resources
  PERSIST_ONLY = 2,  // persist storage
  CONFIG_ONLY = 3,   // launcher configuration folder
  BUNDLE_ONLY = 4,   // the bundle's resources
};

// Accepts or refuses a candidate path of `resource`.
using Accept = std::function<bool(const std::string& path)>;

// --- Cached queries -------------------------------------------------------

// The per-user application-data root: $XDG_DATA_HOME/, else Home/.local/share/.
std::string AppDataRoot();
// The user's desktop: $XDG_DESKTOP_DIR/, else Home/Desktop/.
std::string DesktopPath();
// bundle/Contents/MacOS/: the directory of the running executable.
std::string LauncherFile();
// bundle/: two levels above LauncherFile.
std::string LauncherPath();
// bundle/storage/
std::string LauncherStoragePath();
// bundle/storage/.config/
std::string LauncherConfigPath();
// bundle/Contents/Resources/
std::string LauncherResourcePath();
// The bundle directory's own name, e.g. "ZIB.launcher.app".
std::string AppLoaderName();
// AppDataRoot/<pathId>/
std::string resolve_path_id();
// AppDataRoot/<pathId>/windows/
std::string PersistStoragePath();
// AppDataRoot/<pathId>/KD.Storage/
std::string KDStoragePath();
// AppDataRoot/.qvtmp/<storageName>/; the folder chain is created when the value
// is first computed (a failure shows later, when files are written there).
std::string QVTmpPath();
// The game's install directory: the same text as resolve_path_id.
std::string app_game_path();
// bundle/storage/<bundle name>/: the app loader's install directory.
std::string app_loader_path();
// bundle/storage/app_resource/
std::string app_resource_path();
// bundle/Contents/Resources/launcher_config.json
std::string DefaultConfigPath();

// --- Uncached operations --------------------------------------------------

// Empty when `base` is absent or empty. Otherwise `base`; when `tail` is
// non-empty, base's trailing slashes become exactly one and `tail` follows.
std::string concatPath(const char* base, const char* tail);
// AppDataRoot + subPath; with `trailingSlash`, trailing slashes reduced to
// exactly one (none added to an empty result). Empty when AppDataRoot is.
std::string AppDataSubPath(const char* subPath, bool trailingSlash);
// QVTmpPath() for an absent or empty subPath; else QVTmpPath() + subPath,
// plus one "/" when `trailingSlash` is set.
std::string QVTmpPath(const char* subPath, bool trailingSlash);
// "Contents/Resources/" followed by `fileName` when given.
std::string toLauncherResourceFile(const char* fileName);
// `base` (when non-empty) followed by toLauncherResourceFile(fileName).
std::string LauncherResourcePath(const char* base, const char* fileName);

// The directory of each place followed by `name`; nothing is checked on disk.
std::string resourceInLauncherBundle(const std::string& name);
std::string resourceInLauncherStorage(const std::string& name);
std::string resourceInLauncherConfig(const std::string& name);
std::string resourceInPersistStorage(const std::string& name);

// BUNDLE_ONLY, CONFIG_ONLY, PERSIST_ONLY: the single candidate, unchecked.
// Any other type: the first candidate of its list that exists, or empty.
std::string resource(const std::string& name, Type type);
// The first candidate of the type's list that `accept` accepts (an empty
// `accept` means "exists"), or empty. Single-candidate types are tested too.
// `accept` is not called again after the first acceptance.
std::string resource(const std::string& name, const Accept& accept, Type type);
// The splash background "Launcher_bg.bmp": persist storage first, then the
// bundle's resources, the first that `accept` accepts.
std::string BGImage(const Accept& accept);

// --- Tests only -----------------------------------------------------------

// Forgets every cached value and makes LauncherFile answer `moduleDir` (a
// directory ending with a slash) instead of the running executable's folder;
// null goes back to the executable's folder. Lets a test point the launcher at
// a bundle of its own under a temporary HOME. Never called by the launcher.
void _resetForTest(const char* moduleDir);

// --- Platform half --------------------------------------------------------

// Uncached answers of the platform (PathResolver_linux.cpp); each is a
// directory with one trailing slash or empty. Home: $HOME, else the password
// database.
std::string _platformHomePath();
std::string _platformAppDataRoot();
std::string _platformDesktopPath();

}  // namespace PathResolver
}  // namespace Launcher
