/*
 * Decides which file of a CDN folder goes up in which step and builds each step's rclone command
 * line. planUpload first refuses a folder whose manifests name absent or wrongly sized files. It
 * then walks the scanned tree, skipping hidden paths, folders and a stopped run's leftovers, and
 * files each remaining path under uploadStepOf's step. Separate helpers read a remote string for
 * its backend type and map that type to what happens to uploaded headers.
 */
#include "CdnUploadPlan.h"

#include <map>

#include "CdnInventory.h"
#include "CdnLayout.h"
#include "CdnLeftovers.h"
#include "TreeScan.h"
#include "util/Util_File.h"

namespace ZibRelease {
namespace {

// Splits on every '/', keeping empty parts: "a//b/" gives {"a", "", "b", ""}. There is always at
// least one part, so parts.back() is safe for any input, including "".
std::vector<std::string> _parts(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  parts.push_back(path.substr(start));
  return parts;
}

// Any part starting with '.' hides the whole path. For example
// "launcher/linux/.1.0.staging-0a1b2c3d/x" is hidden by its third part.
bool _hidden(const std::string& relativePath) {
  for (const std::string& part : _parts(relativePath))
    if (!part.empty() && part[0] == '.') return true;
  return false;
}

bool _endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Matches a leftover itself or anything below it. The appended '/' keeps a leftover "/cdn/a" from
// matching "/cdn/ab". Trailing slashes are trimmed so that "/cdn/" + "a" builds "/cdn/a", the same
// way the leftovers' paths are built.
bool _leftover(const std::string& cdnDir, const std::string& relativePath,
               const std::vector<SLeftover>& leftovers) {
  std::string base = cdnDir;  // trimmed as CdnLayout names the leftovers' folders
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string path = base + "/" + relativePath;
  for (const SLeftover& l : leftovers)
    if (path == l.path || path.compare(0, l.path.size() + 1, l.path + "/") == 0) return true;
  return false;
}

// Every manifest names only files that are there, of the size it says.
bool _manifestsComplete(const std::string& cdnDir, std::string* error) {
  // Checks every channel of every component and stops at the first unreadable manifest or bad
  // item.
  for (EComponent c : {EComponent::Launcher, EComponent::AppLoader, EComponent::AppGame}) {
    std::vector<SChannelManifest> channels;
    if (!readChannels(cdnDir, c, &channels, error)) return false;
    for (const SChannelManifest& m : channels) {
      if (!m.problem.empty()) {
        *error = "'" + m.path + "': " + m.problem + "; nothing was uploaded";
        return false;
      }
      for (const SServedItem& item : m.items) {
        uint64_t size = 0;
        // Only existence and size are compared here; hashes are compared by verifyCdn.
        const bool there = _Util::fileSizeOf(cdnDir + "/" + item.file, size) == 0;
        if (there && size == item.size) continue;
        *error = "'" + m.path + "' names " + item.file +
                 (there ? ", which has another size" : ", which is missing") +
                 "; nothing was uploaded ('zib-release status' shows the folder's state)";
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// The ".sig" test comes first, so "manifest.json.sig" goes to Signatures. A file counts as a
// package only with at least four parts of the form component/os/version/name:
// "launcher/linux/1.2.0/full.zip" goes to Packages. "launcher/linux/manifest.json" and any other
// unrecognised file fall into Manifests, the last step.
EUploadStep uploadStepOf(const std::string& relativePath) {
  const std::vector<std::string> parts = _parts(relativePath);
  const std::string& name = parts.back();
  if (_endsWith(name, ".sig")) return EUploadStep::Signatures;
  if (name == "manifest.json") return EUploadStep::Manifests;
  EComponent component;
  if (parts.size() >= 4 && CdnLayout::parseComponent(parts[0], &component) &&
      parts[1] == CdnLayout::kOs && CdnLayout::isValidVersion(parts[2]))
    return EUploadStep::Packages;
  return EUploadStep::Manifests;
}

const char* uploadStepTitle(EUploadStep step) {
  switch (step) {
    case EUploadStep::Packages:
      return "version folders (packages, incremental items, indexes)";
    case EUploadStep::Signatures:
      return "signatures";
    case EUploadStep::Manifests:
      return "manifests";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

const char* uploadCacheControl(EUploadStep step) {
  return step == EUploadStep::Packages ? "public, max-age=31536000, immutable" : "no-cache";
}

// Checks run in this order: the folder exists, the manifests are complete, then the leftovers are
// found and the tree scanned. All three steps are returned even when empty, with files in the
// scanned tree's order.
bool planUpload(const std::string& cdnDir, std::vector<SUploadStep>* steps, std::string* error) {
  if (!_Util::existsDirectory(cdnDir)) {
    *error = "'" + cdnDir + "' is not a folder";
    return false;
  }
  if (!_manifestsComplete(cdnDir, error)) return false;
  std::vector<SLeftover> leftovers;
  ZibPatch::TTree tree;
  if (!findLeftovers(cdnDir, &leftovers, error) || !ZibPatch::scanTree(cdnDir, &tree, error))
    return false;
  std::map<EUploadStep, SUploadStep> byStep;
  for (EUploadStep s : {EUploadStep::Packages, EUploadStep::Signatures, EUploadStep::Manifests})
    byStep[s].step = s;
  for (const auto& [path, node] : tree) {
    // Folders are skipped because the list file names files only, and rclone creates the folders
    // on the remote.
    if (_hidden(path) || node.kind == ExpApply::EKind::Dir || _leftover(cdnDir, path, leftovers))
      continue;
    // The list rclone reads has one name a line, so a line break would split a name into two wrong
    // entries.
    if (path.find_first_of("\r\n") != std::string::npos) {
      *error = "'" + cdnDir + "/" + path + "' has a line break in its name: it cannot be uploaded";
      return false;
    }
    // Anything that is neither a folder nor a file ends the plan. Per the message, it is a
    // symbolic link.
    if (node.kind != ExpApply::EKind::File) {
      *error = "'" + cdnDir + "/" + path +
               "' is a symbolic link: upload carries files only; replace it with the file";
      return false;
    }
    byStep[uploadStepOf(path)].files.push_back(path);
  }
  steps->clear();
  // The map iterates in key order, which is Packages, Signatures, Manifests, the order runUpload
  // must send them in.
  for (auto& [step, plan] : byStep) steps->push_back(plan);
  return true;
}

// "mycdn:bucket/x" gives "mycdn" and "name,opt=1:path" gives "name". ":webdav,...:" gives ""
// because it is a connection string, and "/srv/cdn" gives "" because it has no colon. "./a:b"
// gives "" because the part before the colon holds a '/'.
std::string configuredRemoteName(const std::string& remote) {
  if (remote.empty() || remote[0] == ':') return "";
  const size_t colon = remote.find(':');
  if (colon == std::string::npos || colon == 0) return "";
  const std::string head = remote.substr(0, colon);
  if (head.find('/') != std::string::npos) return "";
  return head.substr(0, head.find(','));
}

std::string remoteBackendType(const std::string& remote) {
  if (!remote.empty() && remote[0] == ':')
    return remote.substr(1, remote.find_first_of(",:", 1) - 1);
  return configuredRemoteName(remote).empty() ? "local" : "";
}

// A type in neither list, including any rclone backend not named here, counts as Sent.
EHeaderSupport headerSupportOf(const std::string& backendType) {
  static const char* const kStored[] = {"s3", "google cloud storage", "gcs", "azureblob", "swift"};
  static const char* const kIgnored[] = {"local", "sftp", "ftp", "smb", "hdfs", "memory"};
  for (const char* t : kStored)
    if (backendType == t) return EHeaderSupport::Stored;
  for (const char* t : kIgnored)
    if (backendType == t) return EHeaderSupport::Ignored;
  return EHeaderSupport::Sent;
}

// copy.filesFrom must already name the list file. The folder and remote follow "--" so that a
// value starting with '-' is never taken as an option.
std::vector<std::string> rcloneCopyArgs(const SRcloneCopy& copy, EUploadStep step) {
  std::vector<std::string> args = {
      copy.rclone,
      "copy",
      "--files-from-raw=" + copy.filesFrom,
      "--no-traverse",
      "--use-json-log",
      "--stats=500ms",
      "--stats-log-level=NOTICE",
      std::string("--header-upload=Cache-Control: ") + uploadCacheControl(step)};
  if (!copy.bwlimit.empty()) args.push_back("--bwlimit=" + copy.bwlimit);
  if (copy.dryRun) args.push_back("--dry-run");
  args.insert(args.end(), {"--", copy.cdnDir, copy.remote});
  return args;
}

}  // namespace ZibRelease
