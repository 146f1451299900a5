// Runs one step of 'zib-release upload' (CdnUploadPlan.h) through rclone and
// reports its progress on standard output: redrawn in place about twice a
// second on a terminal, otherwise a line at least every progressInterval()
// (Progress.h), with the bytes and files sent so far.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CdnUploadPlan.h"

namespace ZibRelease {

struct SStepOutcome {
  uint64_t files = 0;                  // sent (a dry run: would be sent)
  uint64_t bytes = 0;                  // of those files
  std::vector<std::string> wouldSend;  // a dry run: the files rclone would copy
};

// Copies the files of `step` from copy.cdnDir to copy.remote and waits until
// rclone ends (copy.filesFrom is filled in here: a list file in the
// temporary folder, removed again). rclone's error lines go to standard
// error. False with the reason in `error` when rclone cannot be started or
// fails; what it sent until then stays on the remote (it never deletes).
bool runUploadStep(SRcloneCopy copy, const SUploadStep& step, SStepOutcome* outcome,
                   std::string* error);

// The backend type of the configured remote `name` ("s3", "webdav", ...),
// from 'rclone listremotes --long'; false with `error` set when rclone has no
// such remote.
bool configuredRemoteType(const std::string& rclone, const std::string& name, std::string* type,
                          std::string* error);

// Platform parts (CdnUploadRclone_linux.cpp).
bool stdoutIsTerminal();
// Writes `lines` (one a line) to a new file of the temporary folder
// ($TMPDIR, else /tmp), whose path goes to `path`. The caller removes it.
bool writeTemporaryList(const std::vector<std::string>& lines, std::string* path,
                        std::string* error);

}  // namespace ZibRelease
