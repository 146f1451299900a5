#include "FileErrors.h"

#include <cerrno>
#include <cstring>

namespace ZibRelease {

bool fileOk(int err, const std::string& what, const std::string& path, std::string* error) {
  if (err == 0) return true;
  if (err == EFBIG)
    *error = "'" + path + "' is larger than expected";
  else
    *error = what + " '" + path + "': " + std::strerror(err);
  return false;
}

}  // namespace ZibRelease
