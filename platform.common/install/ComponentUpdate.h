#pragma once
// Brings one component (launcher, app loader or game) up to the version its
// manifest names: an incremental item when one exists for the installed
// version, else the full package, with backup and rollback. Every call runs in
// the environment it is given: downloads, patches, the disk-space checks, the
// stages and progress it reports, and the host's privilege question.

#include <cstdint>
#include <functional>
#include <string>

#include "KeptEntries.h"
#include "UpdateEnvironment.h"
#include "UpdateInfo.h"
#include "_base.h"

namespace Launcher {

// SUCCESS also when nothing had to be done; NEED_RERUN when `env` says the
// component needs rights this process lacks. Marks the component updated in
// `env` when new files were put in place. The full package
// is used when there is no incremental item, when a binary patch does not
// apply, and when a downloaded incremental ZIP item is refused or fails to
// apply (never after a cancel or for lack of disk space); without a full
// package such an item's own code is returned. A launcher package
// whose launcher fails checkLauncherPackage leaves the old bundle in place.
RESULT_CODE _runUpdate(const CUpdateEnvironment& env, UPDATE u);

// Installs `manifest`'s full package of `u` (the launcher's bundle swap for
// the launcher, else the install folder emptied but for its kept entries),
// without recording the version. INVALID_ITEM, before any download, when the
// manifest has no full package.
RESULT_CODE _runFullPackage(const CUpdateEnvironment& env, UPDATE u, const CUpdateINFO& manifest);

// _runFullPackage, then, on success, `u` marked updated in `env` and, but
// for the launcher, its version record saved for `manifest` with the index
// kept beside it: a reinstall of the installed version (a repair's fallback).
RESULT_CODE _reinstallComponent(const CUpdateEnvironment& env, UPDATE u,
                                const CUpdateINFO& manifest);

// Called with the destination once a full ZIP package is unpacked, checked,
// on disk and journalled beside it (ZipStaging.h), right before its entries
// move in (the full update empties the install folder there, but for its kept
// entries); for another item type once it is downloaded, before it is applied.
using OnDownloaded = std::function<void(const std::string& destination)>;

// Downloads `item` into the temporary folder and applies it onto
// `destination`, whose player entries are `kept`. INVALID_ITEM for no item.
// A ZIP package is applied all or nothing through the staging folder of
// `destination`: an incremental one (no callback) by applyZipStaged; a full
// one (with a callback) is first checked (PatchApply::verifyPackage, with
// room for its unpacked size beside the installed files) and then installed
// from what the download unpacked into the staging folder, or else unpacked
// there after the download (applyFullZipStaged). A full package that is
// refused or fails, however it arrived, leaves `destination` as it was. With
// a callback, a failed attempt is repeated once: continuing the partial file
// a broken transfer left, else from the first byte.
RESULT_CODE _runUpdateWithItem(const CUpdateEnvironment& env, const CUpdateINFO::Item* item,
                               const std::string& destination, const KeptEntries& kept,
                               const OnDownloaded& onDownloaded);
// The same; `applied` tells whether the download succeeded and the failure,
// if any, came from checking or applying the file.
RESULT_CODE _runItem(const CUpdateEnvironment& env, const CUpdateINFO::Item* item,
                     const std::string& destination, const KeptEntries& kept,
                     const OnDownloaded& onDownloaded, bool& applied);

// The folder entries are moved aside to during an update (created on demand).
std::string _defBackupPath();

// Completes or drops the staged incremental packages of every component
// (ZipStaging.h) and puts back every entry an interrupted update left in the
// backup folder.
void restoreInterruptedUpdate();

// Removes the temporary folder after a finished pass, but never while the
// backup folder still holds something.
void removeTemporaryFolder();

}  // namespace Launcher
