/*
 * Decides what may follow a failed update pass and keeps the log of offline starts. The
 * classifiers are pure switches over RESULT_CODE, and hasUnfinishedUpdate only probes the disk for
 * staging journals, staging folders and backup entries. COfflineStartLog rereads its whole file
 * through _read on each append or take; append then rewrites the file whole, and take deletes it.
 */
#include "OfflineStart.h"

#include <sstream>

#include "ZipStaging.h"
#include "util/AutoBackupPath.h"
#include "util/Util_File.h"

namespace Launcher {

const char* toString(OfflineReason reason) {
  switch (reason) {
    case OfflineReason::UNREACHABLE:
      return "unreachable";
    case OfflineReason::UNVERIFIED:
      return "unverified";
    default:
      return "";
  }
}

const char* offlineNotice(OfflineReason reason) {
  switch (reason) {
    case OfflineReason::UNREACHABLE:
      return "Playing offline: the update server could not be reached.";
    case OfflineReason::UNVERIFIED:
      return "Playing offline: the update could not be verified.";
    default:
      return "";
  }
}

// Order matters: the two fixed codes win whatever the flag says, while a refused package counts
// only when the worker marked it, so NOT_EXISTS_RUN_FILE without the flag gives NONE.
OfflineReason offlineReasonOf(RESULT_CODE rc, bool launcherPackageRefused) {
  if (rc == FAIL_TO_DOWNLOAD_CONFIG) return OfflineReason::UNREACHABLE;
  if (rc == FAIL_TO_LOAD_REMOTE_VERSION) return OfflineReason::UNVERIFIED;
  if (launcherPackageRefused && isRefusedLauncherPackage(rc)) return OfflineReason::UNVERIFIED;
  return OfflineReason::NONE;
}

bool isRetryableFailure(RESULT_CODE rc) {
  switch (rc) {
    case FAIL_TO_DOWNLOAD:
    case FAIL_TO_DOWNLOAD_CONFIG:
    case FAIL_TO_RESUME_DOWNLOAD:
    case FAIL_TO_LOAD_REMOTE_VERSION:
      return true;
    default:
      return false;
  }
}

bool isRepairableFailure(RESULT_CODE rc) {
  switch (rc) {
    case FAIL_TO_RUN_PROCESS:
    case NOT_EXISTS_RUN_FILE:
    case FAIL_TO_OPEN_FILE:
    case MISMATCH_FILE_SIZE:
      return true;
    default:
      return false;
  }
}

bool isRefusedLauncherPackage(RESULT_CODE rc) {
  return rc == INVALID_FILE || rc == NOT_EXISTS_RUN_FILE;
}

bool hasUnfinishedUpdate(const std::vector<std::string>& installDirs,
                         const std::string& backupDir) {
  for (const std::string& dir : installDirs) {
    // Empty entries are skipped; one journal or staging folder in any directory is enough.
    if (dir.empty()) continue;
    if (_Util::exists(stagingJournalOf(dir))) return true;
    if (_Util::exists(_Util::trimSlashes(stagingFolderOf(dir)))) return true;
  }
  // With no staging work left, the answer rests on the backup folder alone; an empty backupDir
  // never counts.
  return !backupDir.empty() && _Util::backupHoldsEntries(backupDir);
}

COfflineStartLog::COfflineStartLog(std::string path) : _path(std::move(path)) {}

std::vector<COfflineStartLog::Record> COfflineStartLog::_read() const {
  std::vector<Record> records;
  if (!_Util::existsFile(_path)) return records;
  std::istringstream lines(_Util::readAllFile<std::string>(_path));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    Record r;
    std::string rest;
    // A line must hold exactly three whitespace-separated fields with a numeric time; "a b" or "a
    // b 5 x" is dropped silently.
    if (!(fields >> r.reason >> r.result >> r.time) || (fields >> rest)) continue;
    records.push_back(r);
  }
  return records;
}

bool COfflineStartLog::append(const Record& record) {
  std::vector<Record> records = _read();
  records.push_back(record);
  // Keeps the newest: with 20 lines on disk plus the new record, the oldest one is erased.
  if (records.size() > kMaxRecords)
    records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(kMaxRecords));
  std::string text;
  for (const Record& r : records) {
    // the fields are words: a space would split a field on reading
    if (r.reason.find_first_of(" \t\n") != std::string::npos ||
        r.result.find_first_of(" \t\n") != std::string::npos)
      continue;
    // A record skipped here still took a slot in the trim above, so the file can end with fewer
    // than kMaxRecords lines.
    text += r.reason + " " + r.result + " " + std::to_string(r.time) + "\n";
  }
  return _Util::writeFile(text, _path);
}

std::vector<COfflineStartLog::Record> COfflineStartLog::take() {
  std::vector<Record> records = _read();
  (void)_Util::removeFile(_path);  // a file that stays is sent again next time
  // The records are returned whether or not the removal succeeded.
  return records;
}

}  // namespace Launcher
