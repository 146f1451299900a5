#pragma once
// The launcher's file-operation helpers and request placeholders: where each
// component is installed, a free temporary name beside a target, deleting a
// file that may be in use, replacing a file, checking free disk space, filling
// the "{{...}}" placeholders of request paths. No state of their own; called
// from the update worker thread.

#include <cstdint>
#include <functional>
#include <string>

#include "UpdateEnvironment.h"
#include "_base.h"

namespace Launcher {

// Returns `cache` when it is non-empty; otherwise stores compute() in it and
// returns it. An empty result is stored as empty, so compute runs again next
// time. Not safe for two threads filling the same cache at once.
const std::string& getCachedValue(std::string& cache, const std::function<std::string()>& compute);

// The install directory of `u`, ending with a slash; empty for UPDATE::NONE.
std::string getUpdatePath(UPDATE u);
// getUpdatePath(u) without its trailing slashes.
std::string getUpdatePathWithTrimSlash(UPDATE u);

// A free file name beside `path`: path + (suffix, or ".tmp" when null or
// empty) + "00", "01", ... up to count - 1. A stale file of the chosen name is
// deleted on the way; directories are skipped. Empty when `path` is null or 3
// bytes or shorter, when count <= 0, or when no candidate could be freed.
std::string prepareTmpFile(const char* path, const char* suffix, int count);

// Deletes the file at `path`. A file that cannot be deleted is renamed aside
// to path + ".deleteNN" so that it no longer blocks the name.
// SUCCESS (also when nothing is there), FAIL_TO_DELTE_INVALID_PATH (null or
// shorter than 4 bytes), FAIL_TO_DEL_RESERVE (no free aside name) or
// FAIL_TO_DEL_RENAME (the rename aside failed).
RESULT_CODE tryToDeleteFile(const char* path);

// Moves `source` onto `destination`, replacing what is there.
// FAIL_TO_RENAME_NOT_EXIST_SRC_FILE, FAIL_TO_RENAME_INVALID_DST_PATH, a code of
// tryToDeleteFile for the destination, or FAIL_TO_RENAME_DST (also reported to
// telemetry as "FAIL_TO_RENAME_DST").
RESULT_CODE tryToRenameFile(const char* source, const char* destination);

// Creates `directory` with its parents and checks that its volume has strictly
// more than `required` free bytes. INVALID_PARAM_DEST for a null or empty path,
// NOT_ENOUGH_DISK_FREE_SPACE, or, when the folder cannot be created,
// FAIL_TO_CREATE_DIRECTORY inside the launcher's own folder and
// FAIL_TO_INIT_STORAGE elsewhere.
// The free bytes are those the user may use (not the blocks reserved for the
// system administrator). A volume that does not tell its free space
// (_Util::kFreeBytesUnknown) gives SUCCESS: the writes that follow meet a full
// volume themselves. The volume is measured by `env`.
RESULT_CODE checkDiskFreeSpace(const CUpdateEnvironment& env, const char* directory,
                               uint64_t required);

// Replaces, in this order, {{clientId}}, {{brandId}}, {{brandName}},
// {{pathId}}, {{siteId}}, {{language}}, {{environment}}, {{architecture}},
// {{launcherVersion}}, {{ciBuildVersion}}, {{timestamp}} and {{os}} by their
// values; an empty value removes the placeholder, unknown ones stay. `Config`
// must be loaded first.
void adjustReserveString(std::string& text);
// A new string: empty for null, else a copy of `text` with placeholders filled.
std::string adjustReserveString(const char* text);

}  // namespace Launcher
