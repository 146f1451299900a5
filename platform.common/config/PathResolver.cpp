/*
 * Answers the launcher's path queries. Each public cached query is a one-line wrapper that hands a
 * private compute function to _cached, which makes one leaked _CachedText per function and records
 * it in a leaked registry. Compute functions build on other cached queries: LauncherPath derives
 * from LauncherFile, and the storage, configuration and resource paths derive from LauncherPath,
 * while the configuration-based ones start from AppDataRoot. An empty base passes through _below
 * as an empty result, never as a relative path. resource walks a per-type list of place functions
 * and returns the first candidate that passes the acceptance test, and _resetForTest swaps the
 * module directory through the registry and clears every cached text.
 */
#include "PathResolver.h"

#include <memory>
#include <mutex>
#include <vector>

#include "Config.h"
#include "FileItem.h"
#include "LauncherUtil.h"
#include "util/Util_File.h"
#include "util/Util_String.h"

namespace Launcher {
namespace PathResolver {

namespace {

// One lazily computed, process-wide text. The first computation runs under the
// value's own lock, so two threads asking at once compute it once; a compute
// may ask other cached values (never its own).
class _CachedText {
 public:
  using Compute = std::string (*)();

  explicit _CachedText(Compute compute);

  // Holding _mutex across getCachedValue means a second caller waits for the first computation
  // instead of running _compute again.
  std::string get() {
    std::lock_guard<std::mutex> lock(_mutex);
    return getCachedValue(_value, _compute);
  }

  // Only empties the text; the next get() computes it again, which is how _resetForTest makes a
  // new module directory take effect.
  void forget() {
    std::lock_guard<std::mutex> lock(_mutex);
    _value.clear();
  }

 private:
  std::mutex _mutex;
  std::string _value;
  Compute _compute;
};

// Every cached value made so far, for _resetForTest. Never freed, so a value
// asked for during static destruction (a late log line) still works.
struct _Registry {
  std::mutex mutex;
  std::vector<_CachedText*> values;
  std::unique_ptr<std::string> moduleDirOverride;
};

_Registry& _registry() {
  // A function-local static pointer is initialised once even under concurrent first calls, and the
  // object is never deleted, so no destructor runs at exit.
  static _Registry* registry = new _Registry();
  return *registry;
}

_CachedText::_CachedText(Compute compute) : _compute(compute) {
  _Registry& registry = _registry();
  // This runs during the first call of a query, possibly inside another value's computation that
  // holds that value's lock; it takes only the registry lock, so locks are always taken value
  // first, registry second.
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.values.push_back(this);
}

// A cached query: one leaked _CachedText per compute function.
template <std::string (*compute)()>
std::string _cached() {
  // One instantiation per compute function: resolve_path_id and app_game_path both name
  // _resolvePathId and so share one cached text.
  static _CachedText& cached = *new _CachedText(compute);
  return cached.get();
}

// `dir` followed by `relative`, or empty when `dir` is: nothing is ever built
// relative to the current directory.
std::string _below(const std::string& dir, const char* relative) {
  // Example: dir "/b/" and relative "storage/" give "/b/storage/"; dir "" gives "" rather than
  // "storage/".
  return dir.empty() ? std::string() : dir + relative;
}

std::string _launcherFile() {
  {
    _Registry& registry = _registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Read inside the compute, so the override only shows once _resetForTest has also forgotten
    // the cached LauncherFile.
    if (registry.moduleDirOverride) return *registry.moduleDirOverride;
  }
  return _Util::getModuleName();
}

std::string _launcherPath() {
  const std::string file = LauncherFile();
  if (file.empty()) return std::string();
  // Two parent steps climb from the executable's folder to the bundle directory; an empty
  // LauncherFile returns before any parent of "" is asked for.
  return _Util::getParentPath(_Util::getParentPath(file));
}

std::string _appLoaderName() {
  const std::string bundle = LauncherPath();
  if (bundle.empty()) return std::string();
  return _Util::getFileName(bundle, true);
}

std::string _qvTmpPath() {
  // With a root of "/h/.local/share/" and storageName "S" this gives "/h/.local/share/.qvtmp/",
  // then "/h/.local/share/.qvtmp/S/".
  std::string dir = AppDataSubPath(".qvtmp", true);
  if (dir.empty()) return dir;
  dir += Config::getInstance().storageName;
  _Util::fixTrail(dir, '/');
  // A failure shows later, when files are written there.
  (void)_Util::forceDirectory(dir);
  return dir;
}

std::string _appLoaderPath() {
  const std::string storage = LauncherStoragePath();
  const std::string name = AppLoaderName();
  // Both parts are required; without the name the result would be just the storage folder followed
  // by "/".
  if (storage.empty() || name.empty()) return std::string();
  return storage + name + "/";
}

std::string _launcherStoragePath() { return _below(LauncherPath(), "storage/"); }

std::string _launcherConfigPath() { return _below(LauncherStoragePath(), ".config/"); }

std::string _launcherResourcePath() {
  const std::string bundle = LauncherPath();
  // A null file name yields bundle + "Contents/Resources/"; the empty check keeps the result from
  // becoming the relative "Contents/Resources/".
  return bundle.empty() ? std::string() : LauncherResourcePath(bundle.c_str(), nullptr);
}

std::string _resolvePathId() { return AppDataSubPath(Config::getInstance().pathId.c_str(), true); }

std::string _persistStoragePath() { return _below(resolve_path_id(), "windows/"); }

std::string _kdStoragePath() { return _below(resolve_path_id(), "KD.Storage/"); }

std::string _appResourcePath() { return _below(LauncherStoragePath(), "app_resource/"); }

std::string _defaultConfigPath() { return FileItem::launcher_config().fullPath(BUNDLE_ONLY); }

using _Place = std::string (*)(const std::string&);

// The places a type searches, in order.
const std::vector<_Place>& _searchList(Type type) {
  // Each list is built once on first call and returned by reference; its entries are the public
  // resourceIn* functions, so every search reads the cached directories afresh.
  static const std::vector<_Place> persistThenBundle = {resourceInPersistStorage,
                                                        resourceInLauncherBundle};
  static const std::vector<_Place> configThenBundle = {resourceInLauncherConfig,
                                                       resourceInLauncherBundle};
  static const std::vector<_Place> persistOnly = {resourceInPersistStorage};
  static const std::vector<_Place> configOnly = {resourceInLauncherConfig};
  static const std::vector<_Place> bundleOnly = {resourceInLauncherBundle};
  switch (type) {
    case CONFIG_FIRST:
      return configThenBundle;
    case PERSIST_ONLY:
      return persistOnly;
    case CONFIG_ONLY:
      return configOnly;
    case BUNDLE_ONLY:
      return bundleOnly;
    // Numbers outside the enum fall through default to this list too.
    case DEFAULT:
    default:
      return persistThenBundle;
  }
}

bool _isSingleCandidate(Type type) {
  return type == PERSIST_ONLY || type == CONFIG_ONLY || type == BUNDLE_ONLY;
}

}  // namespace

std::string AppDataRoot() { return _cached<_platformAppDataRoot>(); }

std::string DesktopPath() { return _cached<_platformDesktopPath>(); }

std::string LauncherFile() { return _cached<_launcherFile>(); }

std::string LauncherPath() { return _cached<_launcherPath>(); }

std::string LauncherStoragePath() { return _cached<_launcherStoragePath>(); }

std::string LauncherConfigPath() { return _cached<_launcherConfigPath>(); }

std::string LauncherResourcePath() { return _cached<_launcherResourcePath>(); }

std::string AppLoaderName() { return _cached<_appLoaderName>(); }

std::string resolve_path_id() { return _cached<_resolvePathId>(); }

std::string PersistStoragePath() { return _cached<_persistStoragePath>(); }

std::string KDStoragePath() { return _cached<_kdStoragePath>(); }

std::string QVTmpPath() { return _cached<_qvTmpPath>(); }

std::string app_game_path() { return _cached<_resolvePathId>(); }

std::string app_loader_path() { return _cached<_appLoaderPath>(); }

std::string app_resource_path() { return _cached<_appResourcePath>(); }

std::string DefaultConfigPath() { return _cached<_defaultConfigPath>(); }

std::string concatPath(const char* base, const char* tail) {
  // Example: base "a//" with tail "b" gives "a/b"; base "a//" with an empty tail comes back as
  // "a//" untouched.
  if (base == nullptr || *base == '\0') return std::string();
  std::string out(base);
  if (tail != nullptr && *tail != '\0') {
    _Util::trimR(out, '/');
    out += '/';
    out += tail;
  }
  return out;
}

std::string AppDataSubPath(const char* subPath, bool trailingSlash) {
  std::string out = AppDataRoot();
  if (out.empty()) return out;
  if (subPath != nullptr) out += subPath;
  if (trailingSlash) _Util::fixTrail(out, '/');
  return out;
}

std::string QVTmpPath(const char* subPath, bool trailingSlash) {
  std::string out = QVTmpPath();
  // An empty QVTmpPath is returned as it is, so a subPath is never appended to an empty base.
  if (subPath == nullptr || *subPath == '\0' || out.empty()) return out;
  out += subPath;
  if (trailingSlash) out += '/';
  return out;
}

std::string toLauncherResourceFile(const char* fileName) {
  std::string out = "Contents/Resources/";
  if (fileName != nullptr) out += fileName;
  return out;
}

std::string LauncherResourcePath(const char* base, const char* fileName) {
  std::string out = base != nullptr ? base : "";
  return out + toLauncherResourceFile(fileName);
}

std::string resourceInLauncherBundle(const std::string& name) {
  return _below(LauncherResourcePath(), name.c_str());
}

std::string resourceInLauncherStorage(const std::string& name) {
  return _below(LauncherStoragePath(), name.c_str());
}

std::string resourceInLauncherConfig(const std::string& name) {
  return _below(LauncherConfigPath(), name.c_str());
}

std::string resourceInPersistStorage(const std::string& name) {
  return _below(PersistStoragePath(), name.c_str());
}

std::string resource(const std::string& name, Type type) {
  // Single-candidate types return the place's path, possibly empty, without touching the disk; the
  // two-argument form would test it.
  if (_isSingleCandidate(type)) return _searchList(type).front()(name);
  // An empty Accept selects the existence check in the loop below.
  return resource(name, Accept(), type);
}

std::string resource(const std::string& name, const Accept& accept, Type type) {
  for (_Place place : _searchList(type)) {
    const std::string candidate = place(name);
    // An empty candidate means its place has no directory; it is skipped without calling accept.
    if (candidate.empty()) continue;
    if (accept ? accept(candidate) : _Util::exists(candidate)) return candidate;
  }
  return std::string();
}

std::string BGImage(const Accept& accept) { return resource("Launcher_bg.bmp", accept, DEFAULT); }

void _resetForTest(const char* moduleDir) {
  std::vector<_CachedText*> values;
  {
    _Registry& registry = _registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // The override is set before the list is copied under the same lock, so any value registered
    // after the copy computes with the new override.
    registry.moduleDirOverride.reset(moduleDir != nullptr ? new std::string(moduleDir) : nullptr);
    values = registry.values;
  }
  // Outside the registry's lock: a first computation holds its value's lock
  // while it may take the registry's.
  for (_CachedText* value : values) value->forget();
}

}  // namespace PathResolver
}  // namespace Launcher
