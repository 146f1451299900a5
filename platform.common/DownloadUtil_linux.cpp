#include <cstdint>
#include <cstdio>

#include "DownloadUtil.h"
#include "util/Util_File.h"

namespace Launcher {
namespace DownloadUtil {

uint64_t availableBytes(FILE* stream) {
  uint64_t bytes = 0;
  if (stream == nullptr || _Util::diskFreeSpaceOf(::fileno(stream), bytes) != 0) return UINT64_MAX;
  return bytes;
}

}  // namespace DownloadUtil
}  // namespace Launcher
