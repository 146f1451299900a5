/*
 * Removes unneeded version folders, one component after another. For each component it reads every
 * channel manifest and the version folders, oldest first, and gathers the files the manifests
 * name. It then removes each folder outside the newest keep in which no named file lies, printing
 * the folder with its size and adding it to the result.
 */
#include "Prune.h"

#include <stdio.h>

#include <set>
#include <vector>

#include "CdnInventory.h"
#include "FileErrors.h"
#include "Progress.h"
#include "util/Util_File.h"

namespace ZibRelease {
namespace {

bool _startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool _pruneComponent(const std::string& cdnDir, EComponent component, size_t keep, bool dryRun,
                     SPruneResult* result, std::string* error) {
  std::vector<SChannelManifest> channels;
  std::vector<std::string> versions;
  if (!readChannels(cdnDir, component, &channels, error) ||
      !listVersionFolders(cdnDir, component, &versions, error))
    return false;
  const char* name = CdnLayout::componentName(component);
  std::vector<std::string> named;  // every file a manifest names, from the CDN folder
  for (const SChannelManifest& m : channels) {
    // One unreadable manifest keeps the whole component, and this is not an error: the other
    // components are still pruned.
    if (!m.problem.empty()) {
      printf("kept every version of %s: %s: %s\n", name, m.path.c_str(), m.problem.c_str());
      return true;
    }
    for (const SServedItem& item : m.items) named.push_back(item.file);
  }
  const std::string base = std::string(name) + "/" + CdnLayout::kOs + "/";
  // The newest keep folders are never visited. Example: 5 versions with keep 2 visits only the
  // oldest 3; a keep at or above the count visits none.
  for (size_t i = 0; i + keep < versions.size(); ++i) {
    const std::string& v = versions[i];  // oldest first
    bool referenced = false;
    for (const std::string& file : named)
      referenced = referenced || _startsWith(file, base + v + "/");
    if (referenced) continue;
    const std::string folder = CdnLayout::versionFolder(cdnDir, component, v);
    // Measured before removal so the freed bytes are known; a dry run counts them the same way.
    const uint64_t bytes = _Util::treeBytes(folder);
    if (!dryRun && !fileOk(_Util::removeTree(folder), "cannot remove", folder, error)) return false;
    printf("%s %s (%s %s, %llu bytes)\n", dryRun ? "would remove" : "removed", folder.c_str(), name,
           v.c_str(), static_cast<unsigned long long>(bytes));
    ++result->removed;
    result->bytesFreed += bytes;
  }
  return true;
}

}  // namespace

bool prune(const std::string& cdnDir, size_t keep, bool dryRun, SPruneResult* result,
           std::string* error) {
  *result = SPruneResult();
  if (!_Util::existsDirectory(cdnDir)) {
    *error = "'" + cdnDir + "' is not a folder";
    return false;
  }
  for (EComponent c : {EComponent::Launcher, EComponent::AppLoader, EComponent::AppGame})
    if (!_pruneComponent(cdnDir, c, keep, dryRun, result, error)) return false;
  printf("%s %zu version folder(s), %s (%llu bytes)\n", dryRun ? "would free" : "freed",
         result->removed, formatBytes(result->bytesFreed).c_str(),
         static_cast<unsigned long long>(result->bytesFreed));
  return true;
}

}  // namespace ZibRelease
