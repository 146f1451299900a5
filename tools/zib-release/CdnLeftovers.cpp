/*
 * Finds, reports and removes what a stopped run left in a CDN folder. For each component it
 * collects scratch folders and the manifest-write temporaries of the default and channel
 * manifests, each sized with the bytes beneath it. removeLeftovers works on that list, and
 * beginCdnWrite calls it only after taking the write lock, so a running writer's work is never
 * removed.
 */
#include "CdnLeftovers.h"

#include <stdio.h>

#include "CdnLayout.h"
#include "CdnScratch.h"
#include "FileErrors.h"
#include "Progress.h"
#include "util/Util_File.h"

namespace ZibRelease {
namespace {

// Bytes are measured when the leftover is found, not when it is removed.
void _add(const std::string& path, std::vector<SLeftover>* found) {
  found->push_back({path, _Util::treeBytes(path)});
}

// Only temporaries that exist on disk are added.
void _addManifestTemporaries(const std::string& manifestPath, std::vector<SLeftover>* found) {
  for (const std::string& temporary : manifestTemporaries(manifestPath))
    if (_Util::existsEntry(temporary)) _add(temporary, found);
}

// Gives both the readable size and the exact byte count.
std::string _sized(const SLeftover& leftover) {
  return leftover.path + " (" + formatBytes(leftover.bytes) + ", " +
         std::to_string(leftover.bytes) + " bytes)";
}

}  // namespace

bool findLeftovers(const std::string& cdnDir, std::vector<SLeftover>* found, std::string* error) {
  found->clear();
  for (EComponent c : {EComponent::Launcher, EComponent::AppLoader, EComponent::AppGame}) {
    const std::string folder = CdnLayout::componentFolder(cdnDir, c);
    // A component with no folder has nothing to find and is skipped.
    if (!_Util::existsDirectory(folder)) continue;
    std::vector<std::string> names;
    if (!fileOk(_Util::listNames(folder, names), "cannot read folder", folder, error)) return false;
    // The default channel's temporaries sit in the component folder itself.
    _addManifestTemporaries(CdnLayout::manifestFile(cdnDir, c), found);
    for (const std::string& name : names) {
      // Any directory with a valid channel name is checked, whether or not it holds a
      // manifest.json. A temporary beside a manifest that was never completed is therefore still
      // found.
      if (isScratchFolderName(name))
        _add(folder + "/" + name, found);
      else if (CdnLayout::isValidChannel(name) && _Util::existsDirectory(folder + "/" + name))
        _addManifestTemporaries(CdnLayout::manifestFile(cdnDir, c, name), found);
    }
  }
  return true;
}

std::string leftoverWarning(const SLeftover& leftover, bool writerRunning) {
  if (writerRunning)
    return _sized(leftover) +
           ": work in progress of the zib-release writing this folder now; upload after it ends";
  return _sized(leftover) +
         ": left by a zib-release that was stopped; an upload would publish it (the next "
         "publish, release, promote or prune removes it)";
}

bool removeLeftovers(const std::string& cdnDir, bool dryRun, std::string* error) {
  std::vector<SLeftover> found;
  if (!findLeftovers(cdnDir, &found, error)) return false;
  for (const SLeftover& leftover : found) {
    std::string why;
    // A dry run never removes anything. A failed removal is reported and skipped, and the call
    // still returns true.
    if (!dryRun &&
        !fileOk(removeScratchFolder(leftover.path), "cannot remove", leftover.path, &why)) {
      fprintf(stderr, "zib-release: warning: %s (left by a zib-release that was stopped)\n",
              why.c_str());
      continue;
    }
    printf("%s %s, left by a zib-release that was stopped\n", dryRun ? "would remove" : "removed",
           _sized(leftover).c_str());
  }
  // Flushed so these lines appear before the command's later output.
  fflush(stdout);
  return true;
}

bool beginCdnWrite(const std::string& cdnDir, bool create, CCdnWriteLock* lock,
                   std::string* error) {
  if (!_Util::existsDirectory(cdnDir)) {
    // Without `create`, a missing folder returns true without taking the lock.
    if (!create) return true;
    if (!fileOk(_Util::makeDirectories(cdnDir), "cannot create folder", cdnDir, error))
      return false;
  }
  // Handed to acquire as its report while another zib-release holds the lock.
  const auto waiting = [&cdnDir]() {
    fprintf(stderr, "zib-release: waiting for another zib-release writing '%s' to end (%s)\n",
            cdnDir.c_str(), cdnLockFile(cdnDir).c_str());
    fflush(stderr);
  };
  // The lock comes first, so leftovers are removed only by the lock holder. If the lock fails, the
  // short-circuit skips removal.
  return lock->acquire(cdnDir, waiting, error) && removeLeftovers(cdnDir, false, error);
}

}  // namespace ZibRelease
