#include <errno.h>
#include <sys/stat.h>

#include <vector>

#include "CdnScratch.h"
#include "util/Util_File.h"

namespace ZibRelease {
namespace {

// Gives the owner full access to every folder at and below `path`; links are
// never followed (lstat: a folder of the tool's own scratch, which nothing
// else swaps for a link). 0 or the first error number.
int _openUp(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return 0;
  if ((st.st_mode & S_IRWXU) != S_IRWXU &&
      ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0)
    return errno;
  std::vector<std::string> names;
  int error = _Util::listNames(path, names);
  for (size_t i = 0; error == 0 && i < names.size(); ++i) error = _openUp(path + "/" + names[i]);
  return error;
}

}  // namespace

int removeScratchFolder(const std::string& path) {
  const int error = _openUp(path);
  const int removed = _Util::removeTree(path);
  return removed != 0 ? removed : error;
}

}  // namespace ZibRelease
