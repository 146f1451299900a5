// How the release tool words a failed file operation: what it tried, the
// path, and the system's reason. The operations themselves are the file
// layer's (_Util, Util_File.h), which answer an error number.
#pragma once

#include <string>

namespace ZibRelease {

// True for `err` 0. Otherwise sets *error to "<what> '<path>': <reason>" ("'<path>'
// is larger than expected" for EFBIG, the answer of a read with a limit) and
// answers false.
bool fileOk(int err, const std::string& what, const std::string& path, std::string* error);

// Whether a file the publisher names for output may be written there: the
// tools write a temporary file and rename it into place, so a device or FIFO
// at the path (say /dev/null) would be replaced, not written to. A missing
// path or a regular file is fine; anything else (a link, folder, device or
// FIFO) is refused with the reason in `error`.
bool outputPathOk(const std::string& path, std::string* error);

}  // namespace ZibRelease
