/*
 * Builds the packages of a release from scanned trees. archiveOrder sorts and dedupes the
 * requested paths, and writeZip streams those entries into a ZIP under a progress bar sized by
 * their file bytes. diffForZip works out which new-tree paths an incremental ZIP must carry and
 * which old paths it cannot remove. chooseFromPublished splits the older published versions that
 * have a full package into those that get an item and those left to the full package, and
 * fullOnlyLine words a version of the second kind. File contents are compared in fixed chunks so
 * memory stays bounded whatever the file size.
 */
#include "Packages.h"

#include <algorithm>
#include <cstring>

#include "CdnInventory.h"
#include "FileErrors.h"
#include "Progress.h"
#include "VersionOrder.h"
#include "ZipWriter.h"
#include "util/Util_File.h"

namespace ZibRelease {
namespace {

// Bytes read from each file per comparison round; both buffers have this size, so a comparison
// holds 2 MiB at most.
constexpr size_t kCompareChunk = 1 << 20;

// Whether the two files hold the same bytes (their sizes are equal).
bool _sameContent(const std::string& a, const std::string& b, uint64_t size, bool* same,
                  std::string* error) {
  CSourceFile fa, fb;
  // Both files are opened for the size the caller expects; a failure to open either leaves its
  // reason in error.
  if (!fa.open(a, size, error) || !fb.open(b, size, error)) return false;
  std::vector<char> ba(kCompareChunk), bb(kCompareChunk);
  uint64_t left = size;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kCompareChunk));
    size_t got = 0;
    // read may return fewer bytes than asked, so each side loops until the chunk is full; a 0
    // before that means the file is now shorter than the size it was scanned with.
    while (got < want) {
      const int64_t na = fa.read(ba.data() + got, want - got, error);
      if (na < 0) return false;
      if (na == 0) {
        *error = "'" + a + "' changed while the release was being made";
        return false;
      }
      got += static_cast<size_t>(na);
    }
    got = 0;
    while (got < want) {
      const int64_t nb = fb.read(bb.data() + got, want - got, error);
      if (nb < 0) return false;
      if (nb == 0) {
        *error = "'" + b + "' changed while the release was being made";
        return false;
      }
      got += static_cast<size_t>(nb);
    }
    // The first differing chunk ends the comparison early with a true result, because a difference
    // is an answer and not an error.
    if (std::memcmp(ba.data(), bb.data(), want) != 0) {
      *same = false;
      return true;
    }
    left -= want;
  }
  *same = true;
  return true;
}

}  // namespace

std::vector<std::string> archiveOrder(const TTree& tree, const std::vector<std::string>& paths) {
  std::vector<std::string> order;
  // Paths missing from the tree are dropped without error, and duplicates are removed after
  // sorting, so a caller may pass a list with repeats.
  for (const std::string& p : paths)
    if (tree.count(p) != 0) order.push_back(p);
  // a folder's path is a prefix of everything inside it, so it sorts first
  std::sort(order.begin(), order.end());
  order.erase(std::unique(order.begin(), order.end()), order.end());
  return order;
}

bool writeZip(const std::string& root, const TTree& tree, const std::vector<std::string>& paths,
              const std::string& outPath, int level, const std::string& label, std::string* error) {
  const std::vector<std::string> order = archiveOrder(tree, paths);
  // The total counts only file bytes; folders and links add nothing, so a tree of only folders
  // gives a total of 0, which the bar shows as 100%.
  uint64_t total = 0;
  for (const std::string& p : order) {
    const SNode& node = tree.at(p);
    if (node.kind == EKind::File) total += node.size;
  }
  CZipWriter zip(level);
  if (!zip.create(outPath, error)) return false;
  CProgressBar bar(label, total);
  for (const std::string& p : order) {
    const SNode& node = tree.at(p);
    bool ok = false;
    switch (node.kind) {
      case EKind::Dir:
        ok = zip.addDirectory(p, node, error);
        break;
      case EKind::Symlink:
        ok = zip.addSymlink(p, node, error);
        break;
      case EKind::File:
        // The bytes are read from root/p, so root must be the folder the tree was scanned from.
        ok = zip.addFile(p, node, root + "/" + p, &bar, error);
        break;
      case EKind::None:  // a scanned tree holds no such node
        break;
    }
    // The first failing entry ends the write and returns that entry's error.
    if (!ok) return false;
  }
  bar.finish();
  // The ZIP is closed and then flushed to disk, so true means the finished file is on disk.
  return zip.close(error) && fileOk(_Util::syncFile(outPath), "cannot flush", outPath, error);
}

bool diffForZip(const std::string& oldRoot, const TTree& oldTree, const std::string& newRoot,
                const TTree& newTree, SZipChanges* out, std::string* error) {
  out->entries.clear();
  out->removals.clear();
  for (const auto& [path, old] : oldTree) {
    auto it = newTree.find(path);
    // A path whose folder-ness flips (file or link to folder, or folder to file or link) is also a
    // removal; a file turning into a link is not, since neither side is a folder.
    if (it == newTree.end() || (old.kind == EKind::Dir) != (it->second.kind == EKind::Dir))
      out->removals.push_back(path);
  }
  for (const auto& [path, node] : newTree) {
    auto it = oldTree.find(path);
    // Changed unless proven equal: a path new to the tree, or whose kind differs, is always
    // carried.
    bool changed = true;
    if (it != oldTree.end() && it->second.kind == node.kind) {
      const SNode& old = it->second;
      switch (node.kind) {
        case EKind::Dir:
          changed = old.mode != node.mode;
          break;
        case EKind::Symlink:
          changed = old.link != node.link;
          break;
        case EKind::File: {
          // A differing mode or size leaves changed true without reading anything; only files
          // equal in both are compared byte by byte, and a changed modification time alone never
          // counts.
          if (old.mode != node.mode || old.size != node.size) break;
          bool same = false;
          // A read failure aborts the whole diff; out may then hold a partial result.
          if (!_sameContent(oldRoot + "/" + path, newRoot + "/" + path, node.size, &same, error))
            return false;
          changed = !same;
          break;
        }
        case EKind::None:  // a scanned tree holds no such node
          break;
      }
    }
    if (changed) out->entries.push_back(path);
  }
  return true;
}

bool chooseFromPublished(const std::string& cdnDir, EComponent component,
                         const std::string& version, int maxIncremental, SPublishedChoice* out,
                         std::string* error) {
  std::vector<std::string> versions;
  if (!listVersionFolders(cdnDir, component, &versions, error)) return false;
  std::vector<std::string> older;
  for (const std::string& v : versions) {
    const std::string full = CdnLayout::versionFolder(cdnDir, component, v) + "/" +
                             CdnLayout::fullPackageName(component, v);
    // Candidates are only versions strictly older than the one being published whose folder holds
    // their full package.
    if (compareVersions(v, version) < 0 && _Util::existsEntry(full)) older.push_back(v);
  }
  // listVersionFolders gives them oldest first: the newest are at the end
  const size_t keep = std::min(older.size(), static_cast<size_t>(std::max(maxIncremental, 1)));
  out->fullOnly.assign(older.begin(), older.end() - keep);
  out->items.assign(older.end() - keep, older.end());
  return true;
}

std::string fullOnlyLine(const std::string& version, int maxIncremental) {
  return version + ": full package (older than the newest " + std::to_string(maxIncremental) + ")";
}

}  // namespace ZibRelease
