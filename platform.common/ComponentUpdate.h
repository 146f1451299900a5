#pragma once
// Brings one component (launcher, app loader or game) up to the version its
// manifest names: an incremental item when one exists for the installed
// version, else the full package, with backup and rollback.

#include <functional>
#include <string>

#include "KeptEntries.h"
#include "UpdateInfo.h"
#include "_base.h"

namespace Launcher {

// SUCCESS also when nothing had to be done. Marks the component with
// MainProcess::setUpdated when new files were put in place.
RESULT_CODE _runUpdate(UPDATE u);

// Called with the destination once the item's file is downloaded, before it
// is applied (the full update empties the install directory here).
using OnDownloaded = std::function<void(const std::string& destination)>;

// Downloads `item` into the temporary folder and applies it onto
// `destination`, whose player entries are `kept`. INVALID_ITEM for no item.
// With a callback, a failed attempt is repeated once from the first byte.
RESULT_CODE _runUpdateWithItem(const CUpdateINFO::Item* item, const std::string& destination,
                               const KeptEntries& kept, const OnDownloaded& onDownloaded);

// The folder entries are moved aside to during an update (created on demand).
std::string _defBackupPath();

// Puts back every entry an interrupted update left in the backup folder.
void restoreInterruptedUpdate();

// Removes the temporary folder after a finished pass, but never while the
// backup folder still holds something.
void removeTemporaryFolder();

}  // namespace Launcher
