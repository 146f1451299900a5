/*
 * Names the tool's own hidden entries in a CDN folder: the lock file at its root, scratch folders
 * of the form "." + version + mark + 8 lower-case hex digits, and the durable-write temporaries
 * beside a manifest and its signature. isScratchFolderName accepts exactly the shape
 * scratchFolderName produces, which is what lets findLeftovers tell the tool's folders from
 * anything else.
 */
#include "CdnScratch.h"

#include <cstring>

#include "CdnLayout.h"
#include "ManifestSigning.h"
#include "RandomName.h"

namespace ZibRelease {
namespace {

// Four random bytes give 8 hex digits, the count isScratchFolderName checks.
constexpr size_t kScratchRandomBytes = 4;
// writeFileDurably's temporary beside the file it writes
constexpr const char* kDurableTemporary = ".new";

bool _isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

const char* const kStagingMark = ".staging-";
const char* const kEarlierMark = ".earlier-";

std::string cdnLockFile(const std::string& cdnDir) {
  std::string base = cdnDir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/.zib-release.lock";
}

// Example: version "1.2" with kStagingMark gives ".1.2.staging-" followed by 8 hex digits.
std::string scratchFolderName(const std::string& version, const char* mark) {
  return "." + version + mark + randomHex(kScratchRandomBytes);
}

bool isScratchFolderName(const std::string& name) {
  const size_t digits = 2 * kScratchRandomBytes;
  for (const char* mark : {kStagingMark, kEarlierMark}) {
    const size_t tail = std::strlen(mark) + digits;
    // This requires the leading '.' and at least one version character before the mark and digits.
    if (name.size() <= 1 + tail || name[0] != '.') continue;
    // Example: ".1.2.staging-0a1b2c3d" has 21 characters and tail 9 + 8 = 17, so at = 4 and the
    // version is "1.2".
    const size_t at = name.size() - tail;
    if (name.compare(at, std::strlen(mark), mark) != 0 ||
        !CdnLayout::isValidVersion(name.substr(1, at - 1)))
      continue;
    bool hex = true;
    // Upper-case hex digits are rejected, matching lower-case generation.
    for (size_t i = name.size() - digits; i < name.size(); ++i) hex = hex && _isLowerHex(name[i]);
    if (hex) return true;
  }
  return false;
}

// Returns two paths: the manifest's and its signature's, each with ".new" appended.
std::vector<std::string> manifestTemporaries(const std::string& manifestPath) {
  return {manifestPath + kDurableTemporary, signaturePath(manifestPath) + kDurableTemporary};
}

}  // namespace ZibRelease
