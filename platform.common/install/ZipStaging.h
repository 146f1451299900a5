#pragma once
// A ZIP package applied all or nothing: an incremental item, and a full
// package however it arrived (the streaming install fills the same staging
// folder while the package downloads, StreamingUnpack.h). The package is
// unpacked and checked (names, kept entries, CRC and size of every entry) in
// a staging folder beside the install folder, on the same file system; only
// then are its entries moved into place, each by one rename, under a journal:
//
//   <install folder>.zip-staging/   the unpacked package (removed afterwards)
//   <install folder>.zip-journal    written durably before the first move
//
// An update killed before the journal exists left the install folder as it
// was: the next start drops the staging folder. One killed after left a
// journal: the next start moves the rest of the staging folder into place.
// Runs on the update worker thread (and at start-up, before it, for recovery).

#include <functional>
#include <string>

#include "KeptEntries.h"
#include "UpdateEnvironment.h"
#include "_base.h"
#include "util/SafePath.h"

namespace Launcher {

// The staging folder and the journal of `installDir` (a folder text ending
// with a slash), as named above.
std::string stagingFolderOf(const std::string& installDir);
std::string stagingJournalOf(const std::string& installDir);

// Applies the ZIP `package` to `installDir` all or nothing, in `env` (the
// unpack's volume, progress, cancel and file errors, as PatchApply::unzip).
// First completes or drops what an earlier run left (recoverStagedPackage).
// The results of
// PatchApply::unzip for the package itself (the install folder untouched);
// FAIL_TO_UNZIP ("unzipError", api "_commitStaged") when an entry's folder is
// a link in the install folder; FAIL_TO_CREATE_DIRECTORY when no staging
// folder can be made; FAIL_TO_WRITE_FILE when the staged files cannot be
// flushed to disk or the journal cannot be written (install folder untouched); FAIL_TO_RENAME_FILE
// when a move into place failed (the install folder then holds part of the package; the journal is
// dropped so the caller's fallback is not undone at the next start).
[[nodiscard]] RESULT_CODE applyZipStaged(const CUpdateEnvironment& env, const std::string& package,
                                         const std::string& installDir, const KeptEntries& kept);

// Installs the full package `package` into `installDir`, in `env`, through
// the same staging folder and journal: the package is unpacked and checked there
// (PatchApply::unzip, with its space check against the volume as it is: the
// installed files are still there), synced, the journal written, then
// `beforeMove` runs (the full update empties the install folder but for its
// kept entries) and every staged entry is moved into place. The install folder
// is untouched until the staged tree is complete and on disk. Results as
// applyZipStaged; the links of the install folder are not checked, as
// `beforeMove` removes them.
[[nodiscard]] RESULT_CODE applyFullZipStaged(const CUpdateEnvironment& env,
                                             const std::string& package,
                                             const std::string& installDir, const KeptEntries& kept,
                                             const std::function<void()>& beforeMove);

// Completes a journalled move into `installDir`, or drops a staging folder
// that has no journal. True when neither is left afterwards.
bool recoverStagedPackage(const std::string& installDir);

// ---- for the streaming install (StreamingUnpack.h) ----
// Moves a staging folder of `installDir` that the caller filled and checked
// into place: it is synced (a refused sync reported to `env`), the journal
// written, `beforeMove` run, then every entry moved as above.
// FAIL_TO_WRITE_FILE when the sync or the journal fails
// (install folder untouched, `beforeMove` not run, the staging folder left to
// the caller); FAIL_TO_RENAME_FILE when a move into place failed.
[[nodiscard]] RESULT_CODE commitStagedFolder(const CUpdateEnvironment& env,
                                             const std::string& installDir,
                                             const std::function<void()>& beforeMove);
// ---- end of the streaming install's part ----

// Test seam: called with "staged" once the package is checked and synced
// (before the journal is written) and with "move" before every rename into
// place. Empty by default.
void _setStagingStepHook(std::function<void(const char* step)> hook);

// Platform half.
// Flushes the file or folder at `path` to disk (links and missing paths: true).
bool _syncToDisk(const std::string& path);
// Gives the owner write permission on the folder at `path` (a package may
// make its folders read-only; what they hold must still be moved out).
bool _letOwnerWrite(const std::string& path);
// What is at `path`, without following a link.
_Util::SafeKind _entryKindAt(const std::string& path);
// Moves `from` onto `to` in one step, replacing a file or link at `to`.
bool _renameOnto(const std::string& from, const std::string& to);

}  // namespace Launcher
