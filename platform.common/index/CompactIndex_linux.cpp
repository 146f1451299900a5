// The identity of a kept JSON index (POSIX stat).
#include <sys/stat.h>

#include <cerrno>

#include "CompactIndex.h"

namespace Launcher {

int identityOf(const std::string& path, IndexFileIdentity& identity) {
  struct stat st;
  // stat follows links, so the identity is the target's; its errno is returned unchanged.
  if (::stat(path.c_str(), &st) != 0) return errno;
  // A directory or other non-regular file gives EINVAL and leaves `identity` untouched.
  if (!S_ISREG(st.st_mode)) return EINVAL;
  identity.size = static_cast<uint64_t>(st.st_size);
  identity.modifiedSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  identity.modifiedNanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
  identity.inode = static_cast<uint64_t>(st.st_ino);
  identity.device = static_cast<uint64_t>(st.st_dev);
  return 0;
}

}  // namespace Launcher
