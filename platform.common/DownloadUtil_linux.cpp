#include <sys/statvfs.h>

#include <cstdint>
#include <cstdio>

#include "DownloadUtil.h"

namespace Launcher {
namespace DownloadUtil {

uint64_t availableBytes(FILE* stream) {
  struct statvfs volume;
  if (stream == nullptr || ::fstatvfs(::fileno(stream), &volume) != 0) return UINT64_MAX;
  return static_cast<uint64_t>(volume.f_frsize) * static_cast<uint64_t>(volume.f_bavail);
}

}  // namespace DownloadUtil
}  // namespace Launcher
