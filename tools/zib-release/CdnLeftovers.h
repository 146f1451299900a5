// What a stopped zib-release run (killed, power lost) leaves in a CDN folder,
// and its removal. Leftovers are only names the tool makes for itself
// (CdnScratch.h): scratch folders of a publish in the component folders and
// the temporaries of a manifest write in the manifest folders. Any other
// hidden file the publisher keeps in the CDN folder is never one.
//
// No leftover holds the only copy of anything a manifest names (CdnScratch.h),
// so removing one never loses what a launcher is served: it is removed, never
// restored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CdnWriteLock.h"

namespace ZibRelease {

struct SLeftover {
  std::string path;
  uint64_t bytes = 0;  // of the files below it
};

// Every leftover in `cdnDir`, component by component. While a zib-release
// writes the folder (cdnBeingWritten) these are its work in progress. False
// only when a component folder cannot be read.
bool findLeftovers(const std::string& cdnDir, std::vector<SLeftover>* found, std::string* error);

// The warning status and verify give for `leftover`; `writerRunning`: a
// zib-release writes the folder now.
std::string leftoverWarning(const SLeftover& leftover, bool writerRunning);

// Removes every leftover of `cdnDir` (`dryRun`: only names them), one line
// on standard output each. The caller holds the write lock (or, for a dry
// run, has seen that no one does). One that cannot be removed is named on
// standard error and kept: it is no obstacle to the command. False only when
// a component folder cannot be read.
bool removeLeftovers(const std::string& cdnDir, bool dryRun, std::string* error);

// Readies `cdnDir` for a command that writes it: creates the folder when it
// is missing and `create` (otherwise a missing folder is left to the
// command's own checks, unlocked), takes `lock` for the rest of the run
// (waiting, with a line on standard error, while another zib-release holds
// it) and removes what a stopped run left. False with the reason in `error`
// when the folder cannot be created or locked.
bool beginCdnWrite(const std::string& cdnDir, bool create, CCdnWriteLock* lock, std::string* error);

}  // namespace ZibRelease
