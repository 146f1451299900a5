// The hidden names zib-release makes for itself in a CDN folder. None of them
// is served to a launcher; an upload leaves them out.
//
//   <cdn>/.zib-release.lock                           the write lock (CdnWriteLock.h)
//   <cdn>/<component>/linux/.<version>.staging-<hex>  the version folder being built
//   <cdn>/<component>/linux/.<version>.earlier-<hex>  published versions unpacked
//
// The scratch folders live only while a publish runs and are removed when it
// ends, whether it succeeds or fails; one a stopped run (killed, power lost)
// left behind is removed by the next command that writes (CdnLeftovers.h).
#pragma once

#include <string>
#include <vector>

namespace ZibRelease {

// <cdn>/.zib-release.lock
std::string cdnLockFile(const std::string& cdnDir);

// The scratch folders of a publish of `version`, beside the version folders.
// kStagingMark: the version folder being built, moved into place in one
// rename (under --force swapped with the published one in one step, after
// which it holds the replaced folder). kEarlierMark: published versions
// unpacked from their full packages to build items from. Neither ever holds
// the only copy of anything a manifest names.
extern const char* const kStagingMark;  // ".staging-"
extern const char* const kEarlierMark;  // ".earlier-"

// A new name "." + version + mark + 8 random lower-case hex digits.
std::string scratchFolderName(const std::string& version, const char* mark);
// Whether `name` has the form scratchFolderName makes, with either mark.
bool isScratchFolderName(const std::string& name);

// Removes the scratch folder `path` with everything in it, links removed and
// never followed. Read-only folders inside are opened up first (an unpacked
// published version keeps the modes a player's copy has, and its owner could
// not empty such a folder). 0, or the error number of the first step that
// failed; what could not be removed is left.
[[nodiscard]] int removeScratchFolder(const std::string& path);

// The temporaries a manifest write at `manifestPath` goes through: the
// manifest's and its signature document's (writeFileDurably, Util_File.h,
// renames each onto its file in one step).
std::vector<std::string> manifestTemporaries(const std::string& manifestPath);

}  // namespace ZibRelease
