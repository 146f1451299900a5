#pragma once
// Applying a downloaded update item to an install directory: a ZIP package
// (unzip) or a binary patch through libexpapply (applyRTP). Both run on the
// update worker thread, report progress with UpdateMainProgress, stop early
// when isCanceled() turns true, and queue an "error" telemetry record for a
// failure the user did not cause.

#include <cstddef>
#include <string>
#include <vector>

#include "KeptEntries.h"
#include "_base.h"

namespace Launcher {
namespace PatchApply {

// Unpacks the ZIP package `package` into `destination` (a directory text ending
// with a slash; created when missing). Directories, regular files and symbolic
// links are restored in archive order with their time stamps and permission
// bits (setuid, setgid and sticky dropped); every file is written to a
// temporary name beside its target and renamed into place.
//
// Nothing is ever written outside `destination` or through a symbolic link:
// an entry whose name is absolute, holds "..", a backslash, an empty component
// or a NUL, or does not fit the name buffer whole, a path that crosses a link,
// and a link whose target is absolute or leaves `destination` fail the whole
// package with FAIL_TO_UNZIP and an "unzipError" record.
//
// Results: SUCCESS; FAIL_TO_OPEN_ZIP_FILE ("unzip.openfail");
// NOT_ENOUGH_DISK_FREE_SPACE (or another checkDiskFreeSpace code) before
// anything is written; FAIL_TO_UNZIP; FAIL_TO_REMOVE_DIRECTORY;
// FAIL_TO_OPEN_ZIP_ITEM / FAIL_TO_READ_ZIP_ITEM (also a CRC error or a size
// that differs from the entry's header); FAIL_TO_PREPARE_TMP_FILE /
// FAIL_TO_OPEN_FILE / FAIL_TO_WRITE_FILE; a tryToRenameFile code;
// USERCANCELED (no record). Entries written before a failure stay written;
// the failing entry's target and temporary file are removed.
// `kept` lists the player's entries beneath `destination` (see KeptEntries.h).
RESULT_CODE unzip(const std::string& package, const std::string& destination,
                  const KeptEntries& kept = KeptEntries());

// Applies the binary patch file `patch` to the files under `destination`
// through libexpapply.so (see setPatchLibraryPath). The process's current
// directory is set to `destination` and stays there. The caller creates
// `destination` beforehand.
//
// Results: SUCCESS; FAIL_TO_OPEN_RTP_STREAM; FAIL_TO_OPEN_RTP_CHANNEL;
// NOT_ENOUGH_DISK_FREE_SPACE (library code 5 or 36, no record);
// USERCANCELED (library code 17, no record); FAIL_TO_APPLY_RTP (any other
// library code); CANT_USE_PATCHLIB when the library cannot be loaded or lacks
// one of its functions. Failures other than disk space and cancel queue an
// "RTPatch.Error" record.
// `kept` lists the player's entries beneath `destination` (see KeptEntries.h).
// With any listed, the patch's entry list is read before the library runs: a
// patch with an entry that names a kept entry or lies beneath one, or that
// removes or replaces a folder holding one, or whose entry list cannot be
// read, fails whole with FAIL_TO_APPLY_RTP before anything changes (record api
// "keptEntries", result the kept entry or the reader's EXAPATCH_* name).
RESULT_CODE applyRTP(const std::string& patch, const std::string& destination,
                     const KeptEntries& kept = KeptEntries());

// The patch library file applyRTP loads. Empty (the default) means
// "libexpapply.so" in the folder of the running executable (getModuleName()).
// Hosts and tests whose executable does not sit beside the library set it
// during start-up, before the update worker runs.
void setPatchLibraryPath(const std::string& path);
std::string getPatchLibraryPath();

// Bytes of an entry name that unzip accepts; a longer name fails the package.
constexpr size_t kEntryNameBufferSize = 1024;

// Splits the stored entry name `name` (`size` bytes, not NUL-terminated) into
// the components of its path beneath the destination, dropping "." components.
// `folderMarker` tells whether the name ends with one slash. False for a name
// unzip refuses: empty, longer than kEntryNameBufferSize, absolute, holding a
// NUL, a backslash, a ".." or an empty component.
bool _splitEntryName(const char* name, size_t size, std::vector<std::string>& components,
                     bool& folderMarker);

}  // namespace PatchApply
}  // namespace Launcher
