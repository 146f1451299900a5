// Held descriptors of removed files (see HeldFiles.h).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "HeldFiles.h"
#include "Util_File.h"

namespace _Util {

namespace {

std::mutex g_heldMutex;
std::vector<int> g_held;  // descriptors of files whose names are gone

}  // namespace

bool removeFileFreeingLater(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat st;
  const bool regular = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const bool removed = removeFile(path.c_str());
  if (!regular || !removed) {
    if (fd >= 0) ::close(fd);
    return removed;
  }
  std::lock_guard<std::mutex> lock(g_heldMutex);
  g_held.push_back(fd);
  return true;
}

size_t releaseHeldFiles() {
  std::vector<int> held;
  {
    std::lock_guard<std::mutex> lock(g_heldMutex);
    held.swap(g_held);
  }
  // the last reference of a removed file: its blocks are freed here
  for (const int fd : held) ::close(fd);
  return held.size();
}

}  // namespace _Util
