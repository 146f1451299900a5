/*
 * Linux side of bundle resolution. It turns a path or a bare name into candidate folders and takes
 * the first that has a Contents/MacOS directory. The executable is then named by its Info.plist
 * or, failing that, by the folder's name.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "AppBundle.h"
#include "FileName.h"
#include "Util_File.h"

namespace RESPAWNER {

namespace {

// An Info.plist is a few KiB; anything far larger is not one.
constexpr size_t kMaxPlistBytes = 1 << 20;

bool _isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string _currentDirectory() {
  std::string buffer(4096, '\0');
  // getcwd fails with ERANGE when the buffer is too short; the buffer doubles up to 2 MiB, and any
  // other failure gives "", which makes resolve find nothing.
  while (::getcwd(&buffer[0], buffer.size()) == nullptr) {
    if (errno != ERANGE || buffer.size() > (1u << 20)) return "";
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(buffer.find('\0'));
  return buffer;
}

bool _endsWithApp(const std::string& name) {
  // Strictly longer than four, so ".app" alone does not count as ending in ".app".
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0;
}

}  // namespace

std::vector<std::string> CAppBundle::applicationDirs() { return {"/opt/"}; }

CAppBundle CAppBundle::resolve(const std::string& target,
                               const std::vector<std::string>& searchDirs) {
  CAppBundle bundle;
  std::vector<std::string> candidates;
  if (target.find('/') != std::string::npos) {
    std::string path = target;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path[0] != '/') {
      const std::string cwd = _currentDirectory();
      if (cwd.empty()) return bundle;
      // Example: cwd "/home/u" and "b/X.app" give "/home/u/b/X.app"; cwd "/" gives "/b/X.app"
      // without a double slash.
      path = (cwd == "/" ? "" : cwd) + "/" + path;
    }
    candidates.push_back(path);
  } else if (_Util::isPlainFileName(target)) {
    for (const std::string& dir : searchDirs) {
      candidates.push_back(dir + target);
      // "Foo" tries <dir>Foo then <dir>Foo.app in each directory; "Foo.app" tries only
      // <dir>Foo.app.
      if (!_endsWithApp(target)) candidates.push_back(dir + target + ".app");
    }
  }
  for (const std::string& candidate : candidates) {
    if (candidate != "/" && _isDirectory(candidate + "/Contents/MacOS")) {
      bundle.path = candidate;
      break;
    }
  }
  if (bundle.path.empty()) return bundle;

  std::string name = bundle.path.substr(bundle.path.rfind('/') + 1);
  if (_endsWithApp(name)) name.resize(name.size() - 4);
  std::string plist;
  std::string named;
  // an Info.plist that is no regular file (a folder, a FIFO, a device) names nothing
  if (_Util::readSmallFile(bundle.path + "/Contents/Info.plist", plist, kMaxPlistBytes) == 0 &&
      parseBundleExecutable(plist, named)) {
    name = named;
  }
  // Whichever source named it, a name the plain-name check refuses gives INVALID, with path set
  // and no executable.
  if (!_Util::isPlainFileName(name)) {
    bundle.state = State::INVALID;
    return bundle;
  }
  bundle.state = State::OK;
  bundle.executable = bundle.path + "/Contents/MacOS/" + name;
  return bundle;
}

}  // namespace RESPAWNER
