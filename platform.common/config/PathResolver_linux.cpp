#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "PathResolver.h"
#include "util/Util_String.h"

namespace Launcher {
namespace PathResolver {

namespace {

// `dir` with its trailing slashes reduced to one; the root stays "/".
std::string _withOneSlash(std::string dir) {
  if (dir.empty()) return dir;
  _Util::trimR(dir, '/');
  return dir + "/";
}

// The value of an environment variable that names an absolute directory, with
// one trailing slash; empty when unset, empty or relative (relative values are
// meaningless for these variables and would resolve against the current
// directory).
std::string _absoluteDirFromEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::string();
  return _withOneSlash(value);
}

std::string _homeFromPasswd() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr) {
    return std::string();
  }
  return found->pw_dir;
}

}  // namespace

std::string _platformHomePath() {
  const char* home = std::getenv("HOME");
  return _withOneSlash((home != nullptr && *home != '\0') ? home : _homeFromPasswd());
}

std::string _platformAppDataRoot() {
  std::string dir = _absoluteDirFromEnv("XDG_DATA_HOME");
  if (!dir.empty()) return dir;
  const std::string home = _platformHomePath();
  return home.empty() ? home : home + ".local/share/";
}

std::string _platformDesktopPath() {
  std::string dir = _absoluteDirFromEnv("XDG_DESKTOP_DIR");
  if (!dir.empty()) return dir;
  const std::string home = _platformHomePath();
  return home.empty() ? home : home + "Desktop/";
}

}  // namespace PathResolver
}  // namespace Launcher
