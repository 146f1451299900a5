#pragma once
// The facts behind the last failures of this process, kept for the message
// the player sees at the end of a pass: which server a download failed on,
// which file could not be read, how much disk space was needed and found.
// The site that detects a failure notes its facts; the error message reads
// them. One slot per kind of fact, the latest note wins. Safe from any thread.

#include <cstdint>
#include <string>

namespace Launcher {

struct FailureFacts {
  // host[:port] of the last failed download, empty when none failed
  std::string host;
  // HTTP status of that failure, 0 when the server never answered
  int32_t httpStatus = 0;
  // the file that was missing or could not be read or parsed
  std::string file;
  // a disk-space shortage: the folder checked, bytes needed and bytes free
  std::string diskFolder;
  uint64_t diskNeeded = 0;
  uint64_t diskFree = 0;
  // a manifest refused by the release check and not since admitted for the
  // same component: the host that served it and the reason of the check
  // ("bad signature", "expired", ...); empty when none stands
  std::string refusedHost;
  std::string refusalReason;
  // the launcher's new package was refused because it would trust fewer
  // release keys than the running launcher (the pass goes on without it)
  bool launcherKeysRefused = false;
};

// The host (and port) part of `url`, without any user name or password;
// empty when `url` has none. Bytes outside printable ASCII are dropped.
std::string hostOfUrl(const std::string& url);

// A download from `url` failed with `httpStatus` (0: no answer).
void noteDownloadFailure(const std::string& url, int32_t httpStatus);
// `path` was missing, unreadable or not what it must be.
void noteFileFailure(const std::string& path);
// The launcher's new package would drop the release keys the running launcher
// trusts (refused by the launcher package check).
void noteLauncherKeysRefused();
// `folder` had `freeBytes` free where more than `neededBytes` were needed.
void noteDiskShortage(const std::string& folder, uint64_t neededBytes, uint64_t freeBytes);

// The manifest of `component` downloaded from `url` was refused for `reason`.
// The latest refusal still standing is the one reported.
void noteRefusal(const std::string& component, const std::string& url, const std::string& reason);
// A manifest of `component` was admitted: an earlier refusal of it no longer
// explains a failure.
void clearRefusal(const std::string& component);

// A copy of the facts noted so far.
FailureFacts lastFailureFacts();
// Forgets every fact (a new pass, or a test).
void clearFailureFacts();

}  // namespace Launcher
