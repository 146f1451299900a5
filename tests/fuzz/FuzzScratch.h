#pragma once
// A scratch folder for fuzz targets that need files: made on first use under
// $TMPDIR (or /tmp), removed with everything in it when the process exits
// normally. One per process and tag; aborts when it cannot be made.

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace ZibFuzz {

inline int _removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

inline std::string& _scratchPath() {
  static std::string path;
  return path;
}

inline void _removeScratch() {
  if (!_scratchPath().empty()) {
    ::nftw(_scratchPath().c_str(), _removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
}

inline const std::string& scratchFolder(const char* tag) {
  static const bool made = [tag] {
    const char* tmp = ::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/zibfuzz-" + tag + ".XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) ::abort();
    _scratchPath() = pattern;
    ::atexit(_removeScratch);
    return true;
  }();
  (void)made;
  return _scratchPath();
}

}  // namespace ZibFuzz
