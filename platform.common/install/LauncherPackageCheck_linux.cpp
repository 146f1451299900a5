/*
 * Uses stat, which follows links, so a link to a regular file with any owner, group or other
 * execute bit passes.
 */
#include <sys/stat.h>

#include "LauncherPackageCheck.h"

namespace Launcher {

bool _isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace Launcher
