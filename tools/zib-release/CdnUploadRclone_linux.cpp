/*
 * Linux parts of the upload step: whether standard output is a terminal, and writing rclone's list
 * file with mkstemp into $TMPDIR, or into /tmp when it is unset or empty.
 */
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>

#include "CdnUploadRclone.h"
#include "util/DurableFile.h"

namespace ZibRelease {

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) != 0; }

bool writeTemporaryList(const std::vector<std::string>& lines, std::string* path,
                        std::string* error) {
  const char* folder = getenv("TMPDIR");
  std::string name = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
                     "/zib-release-upload-XXXXXX";
  // mkstemp replaces the XXXXXX in `name` in place and creates the file for the owner only, so
  // `name` becomes the file's path.
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    *error = "cannot make a file in the temporary folder: " + std::string(std::strerror(errno));
    return false;
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  const int err = _Util::writeAllTo(fd, text.data(), text.size());
  ::close(fd);
  // On failure the file is unlinked here, so callers need to remove it only after success.
  if (err != 0) {
    ::unlink(name.c_str());
    *error = "cannot write '" + name + "': " + std::strerror(err);
    return false;
  }
  *path = name;
  return true;
}

}  // namespace ZibRelease
