/*
 * Publishes a version of a component to a CDN folder. publish checks the key and serial first.
 * publishPackages scans the new folder and gathers earlier versions, given or unpacked from the
 * CDN. It writes the full package, its file index and one incremental item per earlier version
 * into a staging folder, then moves that folder into place as the version folder. publishManifest
 * then writes the channel manifest, signed with the next serial when a key is given, so the
 * packages are on disk before any manifest names them.
 */
#include "Publisher.h"

#include <stdio.h>
#include <time.h>

#include "CdnInventory.h"
#include "CdnScratch.h"
#include "ComponentRules.h"
#include "FileErrors.h"
#include "IndexWriter.h"
#include "Manifest.h"
#include "ManifestPlacement.h"
#include "ManifestSigning.h"
#include "Packages.h"
#include "PatchBuilder.h"
#include "Progress.h"
#include "ReleaseKeyFiles.h"
#include "ReleaseTree.h"
#include "VersionFolder.h"
#include "VersionOrder.h"
#include "util/ReleaseSigning.h"
#include "util/Util_File.h"

namespace ZibRelease {
namespace {

// How many removed paths a refused ZIP item names.
constexpr size_t kRemovalsShown = 5;

// A folder that is removed with everything in it unless released.
class CStagingFolder {
 public:
  explicit CStagingFolder(const std::string& path) : _path(path) {}
  ~CStagingFolder() {
    // An empty path means released, and the destructor then leaves the folder alone.
    if (_path.empty()) return;
    (void)removeScratchFolder(_path);  // best effort: what is left, the next run removes
  }
  CStagingFolder(const CStagingFolder&) = delete;
  CStagingFolder& operator=(const CStagingFolder&) = delete;
  // Called once the folder has moved to its final place, so the guard no longer removes it.
  void release() { _path.clear(); }

 private:
  std::string _path;
};

// One earlier version an item starts from: its name, the folder holding its files, their scanned
// tree, the ZIP changes toward the new tree (ZIP mode only) and the item once written.
struct SEarlier {
  std::string version;
  std::string dir;
  TTree tree;
  SZipChanges changes;
  SManifestItem item;
};

bool _scanVersion(EComponent component, const std::string& dir, const std::string& version,
                  bool portable, TTree* tree, std::string* error) {
  if (!_Util::existsDirectory(dir)) {
    *error = "'" + dir + "' is not a folder";
    return false;
  }
  if (!scanTree(dir, tree, error)) return false;
  if (tree->empty()) {
    *error = "'" + dir + "' is empty";
    return false;
  }
  // Only the new version is checked for portability; earlier ones are scanned as they are.
  if (portable && !checkPortable(*tree, error)) return false;
  return checkComponentFolder(component, dir, *tree, version, error);
}

std::string _removalList(const std::vector<std::string>& removals) {
  std::string list;
  for (size_t i = 0; i < removals.size() && i < kRemovalsShown; ++i)
    list += (i ? ", '" : "'") + removals[i] + "'";
  if (removals.size() > kRemovalsShown)
    list += " and " + std::to_string(removals.size() - kRemovalsShown) + " more";
  return list;
}

// The bytes of the patch written so far: the patch builder writes
// <name>.tmp-<random> in `folder` and renames it at the end.
uint64_t _patchBytes(const std::string& folder, const std::string& name) {
  std::vector<std::string> names;
  // An unreadable folder reports 0 bytes instead of failing.
  if (_Util::listNames(folder, names) != 0) return 0;
  uint64_t bytes = 0;
  for (const std::string& n : names)
    if (n == name || n.compare(0, name.size() + 5, name + ".tmp-") == 0)
      bytes += _Util::treeBytes(folder + "/" + n);
  return bytes;
}

bool _buildPatch(const SPublishOptions& o, const SEarlier& earlier, const std::string& folder,
                 const std::string& name, std::string* error) {
  ZibPatch::SBuildOptions options;
  options.level = o.patchLevel;
  ZibPatch::SBuildSummary summary;
  // The activity ticks on its own thread while buildPatch runs and is finished with "failed" or
  // with the summary before this returns.
  CActivity activity("patch from " + earlier.version,
                     [folder, name]() { return _patchBytes(folder, name); });
  std::string why;
  const std::string outPath = folder + "/" + name;
  if (!ZibPatch::buildPatch(earlier.dir, o.newDir, outPath, options, &summary, &why)) {
    activity.finish("failed");
    *error = "cannot build the patch from " + earlier.version + ": " + why;
    return false;
  }
  char outcome[160];
  // A summary longer than the buffer is cut to 159 characters.
  snprintf(outcome, sizeof outcome, "%zu added, %zu changed, %zu removed, %zu other; %s",
           summary.added, summary.changed, summary.removed, summary.other,
           formatBytes(summary.patchSize).c_str());
  activity.finish(outcome);
  return true;
}

bool _placeItem(const std::string& folder, const std::string& name, const char* type, bool withHash,
                SManifestItem* item, std::string* error) {
  item->file = name;
  item->type = type;
  // The hash is computed only when withHash is set, which publishPackages ties to signing.
  if (withHash && !sha256OfFile(folder + "/" + name, &item->sha256, error)) return false;
  // The size is read from the file as it lies in folder.
  return fileOk(_Util::fileSizeOf(folder + "/" + name, item->size), "cannot read",
                folder + "/" + name, error);
}

// An item that costs the player about as much as the full package is left
// out: the player then downloads the full package, which applies without
// depending on the installed files.
bool _worthIt(const SPublishOptions& o, const std::string& from, const SManifestItem& item,
              uint64_t fullSize) {
  // An item is kept when it is at most 90% of the full size, or always with --force-incremental.
  // Example: with a full package of 1000 bytes, an item of 900 is kept (9000 <= 9000) and one of
  // 901 is skipped.
  if (o.forceIncremental || item.size * 10 <= fullSize * 9) return true;
  printf(
      "skipped the incremental item from %s: %llu bytes is more than 90%% of the full "
      "package's %llu bytes; players at %s get the full package (--force-incremental keeps "
      "it)\n",
      from.c_str(), static_cast<unsigned long long>(item.size),
      static_cast<unsigned long long>(fullSize), from.c_str());
  fflush(stdout);
  return false;
}

// The channel and version names must not take each other's folder.
bool _namesFree(const SPublishOptions& o, std::string* error) {
  const std::string componentDir = CdnLayout::componentFolder(o.cdnDir, o.component);
  // A version may not be named like an existing channel folder.
  if (isChannelFolder(o.cdnDir, o.component, o.version)) {
    *error = "'" + componentDir + "/" + o.version + "' is the folder of channel '" + o.version +
             "', not a version";
    return false;
  }
  if (o.channel != CdnLayout::kDefaultChannel &&
      _Util::existsEntry(componentDir + "/" + o.channel) &&
      !isChannelFolder(o.cdnDir, o.component, o.channel)) {
    *error = "'" + componentDir + "/" + o.channel + "' is a version folder, not channel '" +
             o.channel + "'";
    return false;
  }
  // Equal names are refused unless the channel is the default one.
  if (o.channel == o.version && o.channel != CdnLayout::kDefaultChannel) {
    *error = "the channel and the version are both named '" + o.version + "'";
    return false;
  }
  return true;
}

// The earlier versions of a publish from every published one: each older
// version folder with a full package, unpacked below `scratch`.
bool _publishedEarlier(const SPublishOptions& o, const std::string& scratch,
                       std::vector<std::pair<std::string, std::string>>* from, std::string* error) {
  std::vector<std::string> versions;
  if (!listVersionFolders(o.cdnDir, o.component, &versions, error)) return false;
  for (const std::string& v : versions) {
    // Only versions older than the one being published are unpacked.
    if (compareVersions(v, o.version) >= 0) continue;
    bool given = false;
    // A version already given in from keeps the folder given for it and is not unpacked.
    for (const auto& f : *from) given = given || f.first == v;
    const std::string full = CdnLayout::versionFolder(o.cdnDir, o.component, v) + "/" +
                             CdnLayout::fullPackageName(o.component, v);
    if (given || !_Util::existsEntry(full)) continue;
    // Unpacked below scratch, which the caller's guard removes with everything in it.
    const std::string dir = scratch + "/" + v;
    CActivity activity("unpacking published " + v);
    if (!unpackPublished(o.cdnDir, o.component, v, dir, error)) {
      activity.finish("failed");
      return false;
    }
    activity.finish("done");
    from->emplace_back(v, dir);
  }
  return true;
}

}  // namespace

// Prints what a publish left on the CDN; reused marks a version folder kept from before.
void printPublished(const SPublishOptions& o, const SManifest& manifest, bool reused) {
  const char* name = CdnLayout::componentName(o.component);
  const std::string manifestPath = CdnLayout::manifestFile(o.cdnDir, o.component, o.channel);
  printf("published %s %s\n", name, o.version.c_str());
  // The channel line appears only for a channel other than the default.
  if (o.channel != CdnLayout::kDefaultChannel) printf("  channel       %s\n", o.channel.c_str());
  printf("  manifest      %s (requested as %s)\n", manifestPath.c_str(),
         CdnLayout::manifestRequestPath(o.component, o.channel).c_str());
  printf("  folder        %s%s\n",
         CdnLayout::versionFolder(o.cdnDir, o.component, o.version).c_str(),
         reused ? " (published before, not rebuilt)" : "");
  printf("  full package  %s, %llu bytes (%s)\n", manifest.full.file.c_str(),
         static_cast<unsigned long long>(manifest.full.size),
         formatBytes(manifest.full.size).c_str());
  for (const auto& [version, item] : manifest.from)
    printf("  from %-8s  %s, %llu bytes (%s)\n", version.c_str(), item.file.c_str(),
           static_cast<unsigned long long>(item.size), formatBytes(item.size).c_str());
  if (manifest.serial >= 0)
    printf("  signed        serial %lld, expires %s (%s.sig)\n",
           static_cast<long long>(manifest.serial), manifest.expires.c_str(), manifestPath.c_str());
  fflush(stdout);
}

bool publishManifest(const SPublishOptions& o, const _Util::CEd25519PrivateKey* key,
                     const SPlacedVersion& placed, SManifest* written, std::string* error) {
  SManifest manifest = placed.manifest;
  // The channel's item path replaces whatever path the placed manifest carried.
  manifest.path = CdnLayout::itemPath(o.component, o.channel);
  if (key != nullptr) {
    int64_t highest = -1;
    // nextSerial chooses the serial from the highest one the component has so far and the one
    // requested.
    if (!highestSerial(o.cdnDir, o.component, &highest, error) ||
        !nextSerial(highest, o.serial, &manifest.serial, error))
      return false;
    manifest.expires =
        _Util::formatUtcTime(static_cast<int64_t>(time(nullptr)) + int64_t{o.expiresDays} * 86400);
    // Only a signed manifest names its channel.
    manifest.channel = o.channel;
  }
  const std::string path = CdnLayout::manifestFile(o.cdnDir, o.component, o.channel);
  // Everything before the last slash is the manifest's folder, which is created before the
  // manifest is placed.
  const size_t slash = path.rfind('/');
  if (!fileOk(_Util::makeDirectories(path.substr(0, slash)), "cannot create folder",
              path.substr(0, slash), error) ||
      !placeManifest(path, manifestJson(manifest), key, error))
    return false;
  *written = manifest;
  // written is set only on success.
  return true;
}

bool publishPackages(const SPublishOptions& o, bool signing, SPlacedVersion* placed,
                     std::string* error) {
  if (!_namesFree(o, error)) return false;
  const std::string componentDir = CdnLayout::componentFolder(o.cdnDir, o.component);
  const std::string versionDir = CdnLayout::versionFolder(o.cdnDir, o.component, o.version);
  // An existing folder means this version was published before.
  const bool replacing = _Util::existsEntry(versionDir);
  // With reuse asked and no --force, an existing version folder is kept as it is: only its
  // manifest is read back, and nothing is rebuilt.
  if (replacing && !o.force && o.reusePublished) {
    placed->reused = true;
    return manifestOfVersionFolder(o.cdnDir, o.component, o.version, signing, &placed->manifest,
                                   error);
  }
  if (replacing && !o.force) {
    *error = "'" + versionDir +
             "' exists: this version was published before (use --force to replace it)";
    return false;
  }

  TTree newTree;
  // The new folder must exist, be non-empty, be portable and fit the component's rules before
  // anything is written.
  if (!_scanVersion(o.component, o.newDir, o.version, true, &newTree, error)) return false;
  if (!fileOk(_Util::makeDirectories(componentDir), "cannot create folder", componentDir, error))
    return false;
  const std::string scratch = componentDir + "/" + scratchFolderName(o.version, kEarlierMark);
  // Removes the unpacked earlier versions on every return below.
  CStagingFolder scratchGuard(scratch);
  // Earlier versions given in the options come first, and published ones are appended after them.
  std::vector<std::pair<std::string, std::string>> from = o.from;
  if (o.fromAllPublished && !_publishedEarlier(o, scratch, &from, error)) return false;

  std::vector<SEarlier> earlier(from.size());
  for (size_t i = 0; i < from.size(); ++i) {
    SEarlier& e = earlier[i];
    e.version = from[i].first;
    e.dir = from[i].second;
    if (!_scanVersion(o.component, e.dir, e.version, false, &e.tree, error)) return false;
    // Only ZIP items need the diff; patch items are built from the two folders directly.
    if (o.incremental != EIncremental::Zip) continue;
    if (!diffForZip(e.dir, e.tree, o.newDir, newTree, &e.changes, error)) return false;
    // Any removal fails the whole publish before a package is written.
    if (!e.changes.removals.empty()) {
      *error = "a ZIP item cannot delete files, but since " + e.version + " " +
               std::to_string(e.changes.removals.size()) +
               " path(s) were removed or turned into folders (" + _removalList(e.changes.removals) +
               "); use --incremental patch";
      return false;
    }
  }

  const std::string staging = componentDir + "/" + scratchFolderName(o.version, kStagingMark);
  if (!fileOk(_Util::makeDirectories(staging), "cannot create folder", staging, error))
    return false;
  // From here every early return removes the staging folder and what it holds.
  CStagingFolder stagingGuard(staging);

  SManifest& manifest = placed->manifest;
  manifest.name = CdnLayout::componentName(o.component);
  manifest.version = o.version;
  // The generic item path; publishManifest replaces it with the channel's.
  manifest.path = CdnLayout::kItemPath;

  const std::string fullName = CdnLayout::fullPackageName(o.component, o.version);
  std::vector<std::string> allPaths;
  for (const auto& kv : newTree) allPaths.push_back(kv.first);
  // The full package holds every entry of the new tree.
  if (!writeZip(o.newDir, newTree, allPaths, staging + "/" + fullName, o.zipLevel,
                "full package " + o.version, error) ||
      !_placeItem(staging, fullName, "zip", signing, &manifest.full, error))
    return false;
  const std::string indexName = indexNameOf(fullName);
  // The index is written from the new folder and the finished full package, so it must come after
  // the ZIP.
  if (!writeFileIndex(o.component, o.version, o.newDir, newTree, staging + "/" + fullName,
                      staging + "/" + indexName, error) ||
      !_placeItem(staging, indexName, "", signing, &manifest.index, error))
    return false;

  for (SEarlier& e : earlier) {
    // Every item uses the same type, rtp patches or zip archives, as o.incremental says.
    const char* type = o.incremental == EIncremental::Patch ? "rtp" : "zip";
    const std::string name = CdnLayout::incrementalName(o.component, e.version, o.version, type);
    if (o.incremental == EIncremental::Patch) {
      if (!_buildPatch(o, e, staging, name, error)) return false;
    } else if (!writeZip(o.newDir, newTree, e.changes.entries, staging + "/" + name, o.zipLevel,
                         "changes since " + e.version, error)) {
      return false;
    }
    if (!_placeItem(staging, name, type, signing, &e.item, error)) return false;
    // An item not worth it is deleted from staging and left out of the manifest, so players at
    // that version get the full package.
    if (!_worthIt(o, e.version, e.item, manifest.full.size)) {
      if (!fileOk(_Util::unlinkFile(staging + "/" + name), "cannot remove", staging + "/" + name,
                  error))
        return false;
      continue;
    }
    manifest.from.emplace_back(e.version, e.item);
  }

  // the packages reach the disk before any manifest can name them
  if (!fileOk(_Util::syncFolder(staging), "cannot flush folder", staging, error)) return false;
  if (replacing) {
    // the old folder comes back at the staging path and is removed with it
    if (!fileOk(_Util::exchangePaths(staging, versionDir), "cannot swap '" + staging + "' with",
                versionDir, error))
      return false;
  } else {
    if (!fileOk(_Util::renameNoReplace(staging, versionDir), "cannot move '" + staging + "' to",
                versionDir, error))
      return false;
    // The moved folder is now the version folder, so the guard must not remove it.
    stagingGuard.release();
  }
  // Flushing the component folder makes the rename itself durable.
  return fileOk(_Util::syncFolder(componentDir), "cannot flush folder", componentDir, error);
}

bool publish(const SPublishOptions& o, std::string* error) {
  _Util::CEd25519PrivateKey key;
  const bool signing = !o.keyFile.empty();
  if (signing) {
    // Checked before any packaging, so a bad key or serial fails before work is done. The serial
    // found here is discarded and worked out again in publishManifest.
    int64_t highest = -1, ignored = -1;
    if (!readPrivateKeyFile(o.keyFile, &key, error) ||
        !highestSerial(o.cdnDir, o.component, &highest, error) ||
        !nextSerial(highest, o.serial, &ignored, error))
      return false;
  }
  SPlacedVersion placed;
  if (!publishPackages(o, signing, &placed, error)) return false;
  SManifest written;
  // When the manifest fails, the packages stay in the version folder and the error says so.
  if (!publishManifest(o, signing ? &key : nullptr, placed, &written, error)) {
    *error += " (the packages are in '" +
              CdnLayout::versionFolder(o.cdnDir, o.component, o.version) +
              "', the manifest was not updated)";
    return false;
  }
  printPublished(o, written, placed.reused);
  return true;
}

}  // namespace ZibRelease
