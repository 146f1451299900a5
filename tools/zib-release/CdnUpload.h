// 'zib-release upload': copies a CDN folder to any rclone remote (object
// storage, WebDAV, SFTP, a local folder) in the order that keeps players
// safe (CdnUploadPlan.h), sending only what changed and deleting nothing.
#pragma once

#include <string>
#include <vector>

namespace ZibRelease {

extern const char* const kUploadHelp;

// Takes the arguments after "upload"; returns the exit status (0 done, 1
// failed, 2 bad command line).
int runUpload(const std::vector<std::string>& args);

}  // namespace ZibRelease
