#pragma once
// What follows a pass that could not update: whether the player may try again
// (Retry), and whether the installed game may start as it is (offline start,
// which the publisher turns on with "offline_start" in the URL configuration).
// The rules are pure; the state they read (records, folders) is given by the
// caller. The pending record file is the one piece with disk state.

#include <cstdint>
#include <string>
#include <vector>

#include "_base.h"

namespace Launcher {

// Why the game starts offline.
enum class OfflineReason {
  NONE,         // it does not: the failure is of another kind
  UNREACHABLE,  // no server answered
  UNVERIFIED,   // every answer was refused, or the launcher's new package was
};

// What the player chose after a failed pass.
enum class FailureChoice { CLOSE, RETRY, PLAY_OFFLINE, REPAIR };

// "unreachable", "unverified"; "" for NONE.
const char* toString(OfflineReason reason);

// The notice shown when the game starts offline: "Playing offline: the update
// server could not be reached." / "Playing offline: the update could not be
// verified."; "" for NONE.
const char* offlineNotice(OfflineReason reason);

// The reason a pass that ended with `rc` gives to start offline:
// UNREACHABLE for FAIL_TO_DOWNLOAD_CONFIG (no server delivered the update
// information), UNVERIFIED for FAIL_TO_LOAD_REMOTE_VERSION (every manifest
// refused: signature, expiry, serial) and for a pass whose launcher package
// was refused by its package check (`launcherPackageRefused`); NONE for
// anything else. Says nothing about whether offline start is on or the
// installation complete.
OfflineReason offlineReasonOf(RESULT_CODE rc, bool launcherPackageRefused);

// Whether a pass that ended with `rc` failed on the network or a server, so
// that running it again may succeed: the download and update-information
// failures, an interrupted download, a refused manifest.
bool isRetryableFailure(RESULT_CODE rc);

// Whether a pass or a game start that ended with `rc` may have met a damaged
// or missing installed file, so that a repair (every file checked against the
// kept index) may help: the game failed to start (FAIL_TO_RUN_PROCESS), its
// file is missing (NOT_EXISTS_RUN_FILE), an installed file could not be opened
// or had the wrong size.
bool isRepairableFailure(RESULT_CODE rc);

// The launcher step's results that mean its new package was refused by the
// package check (checkLauncherPackage): INVALID_FILE, NOT_EXISTS_RUN_FILE.
bool isRefusedLauncherPackage(RESULT_CODE rc);

// Whether an interrupted update left work behind: a staging folder or a
// journal (ZipStaging.h) of one of `installDirs` (each ending with a slash),
// or entries in the backup folder `backupDir`. A component in that state is
// half updated and never starts offline.
bool hasUnfinishedUpdate(const std::vector<std::string>& installDirs, const std::string& backupDir);

// The offline starts not yet reported, kept in one small text file (one line
// per start: reason, result name, Unix time) until a start that reaches the
// servers sends them. At most kMaxRecords are kept, the newest.
class COfflineStartLog {
 public:
  struct Record {
    std::string reason;
    std::string result;
    int64_t time = 0;
  };
  static constexpr size_t kMaxRecords = 20;

  explicit COfflineStartLog(std::string path);

  // Adds a record (written to a temporary name, then renamed into place).
  // False when the file cannot be written; it is then as before.
  [[nodiscard]] bool append(const Record& record);
  // The records kept (malformed lines are skipped), oldest first; the file
  // is removed. Empty when there is none.
  std::vector<Record> take();

 private:
  std::vector<Record> _read() const;
  std::string _path;
};

}  // namespace Launcher
