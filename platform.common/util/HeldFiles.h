#pragma once
// Removing a large file takes as long as the file system needs to free its
// blocks: 0.4 to 0.6 s for a 900 MB package on ext4 here, in the unlink call.
// Where a name must go now but its blocks may be freed a moment later, the
// file is opened, its name removed at once, and the descriptor held; the
// blocks are freed when releaseHeldFiles() closes it. The update worker
// releases them after it has handed its result over, so the game starts
// meanwhile; a process that ends first frees them as it exits. Nothing is
// left on disk under any name in either case.

#include <cstddef>
#include <string>

namespace _Util {

// Removes the regular file `path` now and frees its blocks at the next
// releaseHeldFiles() (or the process's end). Anything that cannot be opened
// as a regular file (a link, a folder, no permission) is removed at once as
// removeFile would. True when the name is gone. Any thread.
bool removeFileFreeingLater(const std::string& path);

// Frees the blocks of every file removeFileFreeingLater holds (closes the
// descriptors); the number of files freed. Any thread.
size_t releaseHeldFiles();

}  // namespace _Util
