#pragma once
// Applying a downloaded update item to an install directory: a ZIP package
// (unzip) or a binary patch through libexpapply (applyRTP). Both run on the
// update worker thread in the environment they are given: they measure its
// volume, report progress and file errors to it, stop early once it says the
// update must stop, and queue an "error" telemetry record for a failure the
// user did not cause.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "KeptEntries.h"
#include "UpdateEnvironment.h"
#include "_base.h"

namespace Launcher {
namespace PatchApply {

// Unpacks the ZIP package `package` into `destination` (a directory text ending
// with a slash; created when missing). Directories, regular files and symbolic
// links are restored with their time stamps and permission bits (setuid,
// setgid and sticky dropped). A file whose name is free is written under its
// own name; one that replaces something is written to a temporary name beside
// its target ("<name>.tmpNN") and renamed over it, so a half-written file
// never replaces a good one.
//
// How it runs: the package is opened once and read with pread on that one
// descriptor by every thread (CPackageFile); its central directory is read
// whole (readCentralDirectory, ZIP64 values applied) and every entry checked
// before the first write (UnzipChecks.h: names, kept entries, a local header
// at every offset, read through a window, and no two entries overlapping).
// Data is read with the one ZIP reader (decodeZipEntry: stored data handed on
// from large reads, deflated data through ISA-L's raw inflate, a deflate
// stream that must end exactly at the entry's last byte, CRC-32 and sizes
// checked), the same rule as the streaming install's. The folders are made
// first, in archive order (UnzipScheduler.h); then a pool of one thread per
// usable core (usableCoreCount(), large entries first; a stored entry of
// 64 MiB or more in ranges, PatchApply.StoredRanges.h) writes the files while the calling
// thread follows them in archive order, creates the links when it reaches
// them, reports progress and decides the result exactly as one walk in archive
// order does: the first entry in archive order that fails gives the result
// and its records, the entries before it stay written, and files after it
// that the pool wrote under a formerly free name (and folders made only for
// them) are removed again. A file after it that replaced an existing one stays
// replaced (complete and checked). A package in which the order matters (a
// name that is a file or link in one entry and a folder in another, or a
// name listed twice) is unpacked by the calling thread alone, in order.
// Nothing is synced: the files are left to the kernel as they are written,
// and the installer flushes once, after its last unzip and before it records
// the new version (flushToDisk below), instead of once per file or package.
//
// Progress (env.reportProgress, from the calling thread only): per entry in
// archive order, the bytes written of it over its size in steps of 1 MiB,
// then 1.0. Cancel (env.isCanceled) is polled by every thread before every
// read, and by the calling thread after every progress value and every entry.
// Refused file operations go to env.reportFileError.
//
// Before anything is written the whole package is checked, and refused with
// FAIL_TO_UNZIP and one "unzipError" record naming the entry when an entry
// name is unacceptable (below), when an entry names an entry of `kept` (as a
// file, a folder, a link or a path beneath it: api "_checkKeptEntry"), or
// when the local header and data of two entries overlap in the package (one
// stored byte unpacked many times over: api "_checkEntrySpan"). An entry that
// gives more bytes than its header declares fails as soon as it does.
//
// Nothing is ever written outside `destination` or through a symbolic link:
// an entry whose name is absolute, holds "..", a backslash, an empty component
// or a NUL, or does not fit the name buffer whole, a path that crosses a link,
// and a link whose target is absolute or leaves `destination` fail the whole
// package with FAIL_TO_UNZIP and an "unzipError" record (names are refused
// before anything is written, links when they are reached).
//
// Results: SUCCESS; FAIL_TO_OPEN_ZIP_FILE ("unzip.openfail"; when the file
// opened but its central directory cannot be read, also an "unzipError" with
// api "readCentralDirectory");
// NOT_ENOUGH_DISK_FREE_SPACE (or another checkDiskFreeSpace code: `env`'s
// volume holds the unpacked size plus env.unpackSpareBytes()) before
// anything is written; FAIL_TO_UNZIP; FAIL_TO_REMOVE_DIRECTORY;
// FAIL_TO_OPEN_ZIP_ITEM (before anything is written when an entry has no
// local header at its offset, api "_checkEntrySpan"; when the entry is
// reached for a local header that disagrees with the central one, encryption
// or an unknown method) / FAIL_TO_READ_ZIP_ITEM (damaged data, bytes after
// the end of a deflate stream, a CRC error or a size that differs from the
// entry's header); FAIL_TO_PREPARE_TMP_FILE /
// FAIL_TO_OPEN_FILE / FAIL_TO_WRITE_FILE; FAIL_TO_RENAME_DST (with a
// "FAIL_TO_RENAME_DST" record, as tryToRenameFile gives it) when a finished
// file cannot be renamed over its target (one renameat: the old file is
// replaced in the same step, never deleted first); USERCANCELED (no record). Entries written before
// a failure stay written; the failing entry's target and temporary file are removed. `kept` lists
// the player's entries beneath `destination` (see KeptEntries.h).
[[nodiscard]] RESULT_CODE unzip(const CUpdateEnvironment& env, const std::string& package,
                                const std::string& destination,
                                const KeptEntries& kept = KeptEntries());

// Flushes the file system holding `destination` (one syncfs), so that what
// unzip wrote beneath it is on disk: an installer calls it once before it
// records the new version or a journal that relies on the files. SUCCESS, or
// FAIL_TO_WRITE_FILE with a file error "syncfs" reported to `env` (also when
// `destination` cannot be opened).
[[nodiscard]] RESULT_CODE flushToDisk(const CUpdateEnvironment& env,
                                      const std::string& destination);

// Runs every check unzip makes before its first write, and writes nothing:
// the package opens (FAIL_TO_OPEN_ZIP_FILE), its names, kept entries and
// entry spans are acceptable (FAIL_TO_UNZIP with its "unzipError" record),
// and the volume of `destination`, as `env` measures it, has room for the
// unpacked size plus env.unpackSpareBytes(), counting `reclaimable` bytes
// that will be freed before unpacking (NOT_ENOUGH_DISK_FREE_SPACE or another
// checkDiskFreeSpace code). `destination` is created when missing.
[[nodiscard]] RESULT_CODE verifyPackage(const CUpdateEnvironment& env, const std::string& package,
                                        const std::string& destination, const KeptEntries& kept,
                                        uint64_t reclaimable = 0);

// Applies the binary patch file `patch` to the files under `destination`
// through the patch library `env` names (CUpdateEnvironment::patchLibraryPath),
// reporting progress to `env` and stopping when it says the update must stop.
// The process's current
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
RESULT_CODE applyRTP(const CUpdateEnvironment& env, const std::string& patch,
                     const std::string& destination, const KeptEntries& kept = KeptEntries());

// Bytes of an entry name that unzip accepts; a longer name fails the package.
constexpr size_t kEntryNameBufferSize = 1024;

// The mode bits an entry's central header gives it: an MS-DOS host has a
// directory and a read-only bit, any other host the Unix mode in the upper
// half of the external attributes.
uint32_t _entryMode(uint32_t versionMadeBy, uint32_t externalAttributes);
// Local calendar time of an entry's MS-DOS date and time (date in the upper
// half), as the unpacker sets it on what it writes.
int64_t _dosTimeToLocal(uint32_t dosDateTime);

// Splits the stored entry name `name` (`size` bytes, not NUL-terminated) into
// the components of its path beneath the destination, dropping "." components.
// `folderMarker` tells whether the name ends with one slash. False for a name
// unzip refuses: empty, longer than kEntryNameBufferSize, absolute, holding a
// NUL, a backslash, a ".." or an empty component.
bool _splitEntryName(const char* name, size_t size, std::vector<std::string>& components,
                     bool& folderMarker);

}  // namespace PatchApply
}  // namespace Launcher
