/*
 * Turns error numbers from the file layer into the release tool's one-line messages. It also
 * refuses output paths that hold anything other than a regular file.
 */
#include "FileErrors.h"

#include <cerrno>
#include <cstring>

#include "util/LauncherBundleFiles.h"

namespace ZibRelease {

bool fileOk(int err, const std::string& what, const std::string& path, std::string* error) {
  if (err == 0) return true;
  if (err == EFBIG)
    *error = "'" + path + "' is larger than expected";
  else
    *error = what + " '" + path + "': " + std::strerror(err);
  return false;
}

bool outputPathOk(const std::string& path, std::string* error) {
  const char* found = "";
  // shippedFileFault points found at a description of what it met at the path, and that
  // description goes into the message.
  if (_Util::shippedFileFault(path, false, &found) == _Util::ShippedFileFault::NONE) return true;
  *error = "'" + path + "' exists and is not a regular file (" + found + ")";
  return false;
}

}  // namespace ZibRelease
