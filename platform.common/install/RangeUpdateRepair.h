#pragma once
// The component-level uses of range installs (RangeUpdate.h): the repair of
// an installed version from its kept file index and the full package its
// manifest names, and the update from a version the manifest has no item
// for, when both versions have an index. Each falls back to the full package
// (the caller's `fullPackage`) when the server has no ranges or an entry
// stays wrong; each leaves the component as it was when it refuses before
// fetching.
//
// Runs on the update worker thread (or the command line's), in `env`.

#include <cstdio>
#include <functional>
#include <string>

#include "UpdateEnvironment.h"
#include "UpdateInfo.h"
#include "_base.h"

namespace Launcher {
namespace RangeUpdate {

// Installs the component's full package the usual way (ComponentUpdate).
using FullPackage = std::function<RESULT_CODE()>;
// Receives one line for the player ("Repairing game 1.2: 3 files, 4.1 MB").
using Notice = std::function<void(const std::string& line)>;

// Checks component `u`, installed at `installedVersion` in `installDir`,
// against its kept index (`deep`: every file hashed, verifyInstall; else the
// quick check of presence, kind and size) and repairs what is missing or
// changed from the full package of `manifest`, whose version must be the
// installed one. `notice` hears the repair's line before it fetches. SUCCESS
// when nothing was damaged or all of it was repaired (checked again
// afterwards), also when the component has no kept index or the manifest is
// of another version (then nothing is checked); the codes of applyPlan, or of
// `fullPackage` after a fallback; MISMATCH_FILE_SIZE when the repaired folder
// still fails the check.
[[nodiscard]] RESULT_CODE repairComponent(const CUpdateEnvironment& env, UPDATE u,
                                          const std::string& installedVersion,
                                          const std::string& installDir,
                                          const CUpdateINFO& manifest, bool deep,
                                          const Notice& notice, const FullPackage& fullPackage);

// Whether component `u` has a kept index of the version its record names:
// what repairInstalled needs. Reads the record and the index from disk.
bool hasKeptIndex(UPDATE u);

// Whether component `u`, installed in `installDir`, may start as it is: no
// kept index of the version its record names (nothing to check against), or
// every indexed file present with its kind and size (the quick check at
// start-up). What an offline start asks.
bool passesQuickCheck(UPDATE u, const std::string& installDir);

// The repair a player asks for: loads `u`'s manifest (CUpdateInfoLoader,
// started in `env`; the caller clears the instances afterwards) and runs
// repairComponent with every file hashed, the full package of the installed
// version as the fallback. SUCCESS also when nothing was damaged, or when the
// manifest offers another version (the next pass updates it); the manifest
// loader's code when it cannot be had; else repairComponent's.
[[nodiscard]] RESULT_CODE repairInstalled(const CUpdateEnvironment& env, UPDATE u);

// Updates component `u` from `installedVersion` to `manifest`'s version by
// ranges when both have an index (the kept one and the manifest's) and the
// changed entries are at most kMaxRangeShare of the full package; the result
// is checked against the new index (quick check) before SUCCESS. NOT_IMPLEMENT
// when ranges do not apply (no index on either side, too much changed, no
// full package): the caller takes the full package, nothing was changed.
// A server without ranges or entries that stay wrong run `fullPackage`.
[[nodiscard]] RESULT_CODE updateByRanges(const CUpdateEnvironment& env, UPDATE u,
                                         const std::string& installedVersion,
                                         const std::string& installDir, const CUpdateINFO& manifest,
                                         const FullPackage& fullPackage);

// Bytes the full package of `manifest` unpacks to, known before it is
// downloaded: the sum of its index's file sizes when the manifest names an
// index, else, for a package of 64 MiB or more, read from its central
// directory, fetched by a Range request for its end (a second one when the
// directory begins before the bytes the first fetched). False when neither can be had (no ranges, a
// damaged end, a refused index): the check after the download stays the only
// one.
bool unpackedSizeBeforeDownload(const CUpdateEnvironment& env, const CUpdateINFO& manifest,
                                uint64_t& bytes);

// Refuses a full package at once when the volume of `installDir` lacks room
// for the package, its unpacked size and env.unpackSpareBytes():
// NOT_ENOUGH_DISK_FREE_SPACE (logged and reported with the numbers, as
// checkDiskFreeSpace does). SUCCESS when the room is there or the unpacked
// size cannot be known before the download.
[[nodiscard]] RESULT_CODE checkRoomForPackage(const CUpdateEnvironment& env,
                                              const CUpdateINFO& manifest,
                                              const std::string& installDir);

}  // namespace RangeUpdate
}  // namespace Launcher
