/*
 * Helpers that write a text file so that a crash leaves either the old or the whole new text under
 * its name, and that list a folder's entries. Neither keeps state between calls.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "AutoBackupPath.h"

namespace _Util {

bool _writeFileDurably(const std::string& text, const std::string& path) {
  const std::string temporary = path + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The flush runs even after a short write; both results must hold before the rename.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  // The folder keeps its trailing slash, for example "b/" for "b/j". For a bare name, npos + 1
  // wraps to 0 and the empty result falls back to ".". A failed folder flush does not change the
  // result.
  const std::string folder = path.substr(0, path.find_last_of('/') + 1);
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

bool _listNames(const std::string& folder, std::vector<std::string>& names) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return true;
}

}  // namespace _Util
