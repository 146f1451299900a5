#include "Publisher.h"

#include <stdio.h>
#include <time.h>

#include "ComponentRules.h"
#include "Manifest.h"
#include "ManifestSigning.h"
#include "Packages.h"
#include "PatchBuilder.h"
#include "Progress.h"
#include "ReleaseKeyFiles.h"
#include "ReleaseTree.h"
#include "SysOps.h"
#include "util/ReleaseSigning.h"

namespace ZibRelease {
namespace {

// How many removed paths a refused ZIP item names.
constexpr size_t kRemovalsShown = 5;

// A folder that is removed with everything in it unless released.
class CStagingFolder {
 public:
  explicit CStagingFolder(const std::string& path) : _path(path) {}
  ~CStagingFolder() {
    if (_path.empty()) return;
    std::string ignored;
    SysOps::removeTree(_path, &ignored);
  }
  CStagingFolder(const CStagingFolder&) = delete;
  CStagingFolder& operator=(const CStagingFolder&) = delete;
  void release() { _path.clear(); }

 private:
  std::string _path;
};

struct SEarlier {
  std::string version;
  std::string dir;
  TTree tree;
  SZipChanges changes;
  SManifestItem item;
};

bool _scanVersion(EComponent component, const std::string& dir, const std::string& version,
                  bool portable, TTree* tree, std::string* error) {
  if (!SysOps::isDirectory(dir)) {
    *error = "'" + dir + "' is not a folder";
    return false;
  }
  if (!scanTree(dir, tree, error)) return false;
  if (tree->empty()) {
    *error = "'" + dir + "' is empty";
    return false;
  }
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

bool _buildPatch(const SPublishOptions& o, const SEarlier& earlier, const std::string& outPath,
                 std::string* error) {
  ZibPatch::SBuildOptions options;
  options.level = o.patchLevel;
  ZibPatch::SBuildSummary summary;
  CActivity activity("patch from " + earlier.version);
  std::string why;
  if (!ZibPatch::buildPatch(earlier.dir, o.newDir, outPath, options, &summary, &why)) {
    activity.finish("failed");
    *error = "cannot build the patch from " + earlier.version + ": " + why;
    return false;
  }
  char outcome[160];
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
  if (withHash && !sha256OfFile(folder + "/" + name, &item->sha256, error)) return false;
  return SysOps::fileSize(folder + "/" + name, &item->size, error);
}

// The manifest, then its signature (or the removal of a stale one).
bool _writeManifest(const SPublishOptions& o, const _Util::CEd25519PrivateKey* key,
                    const SManifest& manifest, std::string* error) {
  const std::string path = CdnLayout::manifestFile(o.cdnDir, o.component);
  const std::string text = manifestJson(manifest);
  std::string signature;
  if (key != nullptr && !signatureFor(*key, text, &signature, error)) return false;
  if (!SysOps::writeFileAtomic(path, text, error)) return false;
  if (key == nullptr) return SysOps::removeFile(signaturePath(path), error);
  return SysOps::writeFileAtomic(signaturePath(path), signature, error);
}

void _printSummary(const SPublishOptions& o, const SManifest& manifest) {
  const char* name = CdnLayout::componentName(o.component);
  printf("published %s %s\n", name, o.version.c_str());
  printf("  manifest      %s (requested as %s)\n",
         CdnLayout::manifestFile(o.cdnDir, o.component).c_str(),
         CdnLayout::manifestRequestPath(o.component).c_str());
  printf("  folder        %s\n",
         CdnLayout::versionFolder(o.cdnDir, o.component, o.version).c_str());
  printf("  full package  %s, %llu bytes (%s)\n", manifest.full.file.c_str(),
         static_cast<unsigned long long>(manifest.full.size),
         formatBytes(manifest.full.size).c_str());
  for (const auto& [version, item] : manifest.from)
    printf("  from %-8s  %s, %llu bytes (%s)\n", version.c_str(), item.file.c_str(),
           static_cast<unsigned long long>(item.size), formatBytes(item.size).c_str());
  if (manifest.serial >= 0)
    printf("  signed        serial %lld, expires %s (%s.sig)\n",
           static_cast<long long>(manifest.serial), manifest.expires.c_str(),
           CdnLayout::manifestFile(o.cdnDir, o.component).c_str());
}

}  // namespace

bool publish(const SPublishOptions& o, std::string* error) {
  TTree newTree;
  if (!_scanVersion(o.component, o.newDir, o.version, true, &newTree, error)) return false;

  std::vector<SEarlier> earlier(o.from.size());
  for (size_t i = 0; i < o.from.size(); ++i) {
    SEarlier& e = earlier[i];
    e.version = o.from[i].first;
    e.dir = o.from[i].second;
    if (!_scanVersion(o.component, e.dir, e.version, false, &e.tree, error)) return false;
    if (o.incremental != EIncremental::Zip) continue;
    if (!diffForZip(e.dir, e.tree, o.newDir, newTree, &e.changes, error)) return false;
    if (!e.changes.removals.empty()) {
      *error = "a ZIP item cannot delete files, but since " + e.version + " " +
               std::to_string(e.changes.removals.size()) +
               " path(s) were removed or turned into folders (" + _removalList(e.changes.removals) +
               "); use --incremental patch";
      return false;
    }
  }

  _Util::CEd25519PrivateKey key;
  int64_t serial = -1;
  const bool signing = !o.keyFile.empty();
  if (signing) {
    int64_t published = -1;
    if (!readPrivateKeyFile(o.keyFile, &key, error) ||
        !publishedSerial(CdnLayout::manifestFile(o.cdnDir, o.component), &published, error) ||
        !nextSerial(published, o.serial, &serial, error))
      return false;
  }

  const std::string componentDir = CdnLayout::componentFolder(o.cdnDir, o.component);
  const std::string versionDir = CdnLayout::versionFolder(o.cdnDir, o.component, o.version);
  if (!SysOps::makeDirs(componentDir, error)) return false;
  const bool replacing = SysOps::exists(versionDir);
  if (replacing && !o.force) {
    *error = "'" + versionDir +
             "' exists: this version was published before (use --force to replace it)";
    return false;
  }
  const std::string staging = componentDir + "/." + o.version + ".staging-" + SysOps::randomHex(4);
  if (!SysOps::makeDirs(staging, error)) return false;
  CStagingFolder stagingGuard(staging);

  SManifest manifest;
  manifest.name = CdnLayout::componentName(o.component);
  manifest.version = o.version;
  manifest.path = CdnLayout::kItemPath;
  if (signing) {
    manifest.serial = serial;
    manifest.expires =
        _Util::formatUtcTime(static_cast<int64_t>(time(nullptr)) + int64_t{o.expiresDays} * 86400);
  }

  const std::string fullName = CdnLayout::fullPackageName(o.component, o.version);
  std::vector<std::string> allPaths;
  for (const auto& kv : newTree) allPaths.push_back(kv.first);
  if (!writeZip(o.newDir, newTree, allPaths, staging + "/" + fullName, o.zipLevel,
                "full package " + o.version, error) ||
      !_placeItem(staging, fullName, "zip", signing, &manifest.full, error))
    return false;

  for (SEarlier& e : earlier) {
    if (o.incremental == EIncremental::Patch) {
      const std::string name = CdnLayout::incrementalName(o.component, e.version, o.version, "rtp");
      if (!_buildPatch(o, e, staging + "/" + name, error) ||
          !_placeItem(staging, name, "rtp", signing, &e.item, error))
        return false;
    } else {
      const std::string name = CdnLayout::incrementalName(o.component, e.version, o.version, "zip");
      if (!writeZip(o.newDir, newTree, e.changes.entries, staging + "/" + name, o.zipLevel,
                    "changes since " + e.version, error) ||
          !_placeItem(staging, name, "zip", signing, &e.item, error))
        return false;
    }
    manifest.from.emplace_back(e.version, e.item);
  }

  if (replacing) {
    // the old folder comes back at the staging path and is removed with it
    if (!SysOps::exchange(staging, versionDir, error)) return false;
  } else {
    if (!SysOps::renameNoReplace(staging, versionDir, error)) return false;
    stagingGuard.release();
  }

  if (!_writeManifest(o, signing ? &key : nullptr, manifest, error)) {
    *error += " (the packages are in '" + versionDir + "', the manifest was not updated)";
    return false;
  }
  _printSummary(o, manifest);
  return true;
}

}  // namespace ZibRelease
