/*
 * Reports the free space of the volume holding an open stream, and asks Linux to start writing a
 * stream's dirty pages back to disk without waiting.
 */
#include <fcntl.h>

#include <cstdint>
#include <cstdio>

#include "DownloadUtil.h"
#include "util/Util_File.h"

namespace Launcher {
namespace DownloadUtil {

uint64_t availableBytes(FILE* stream) {
  uint64_t bytes = 0;
  // A null stream or a failed query gives UINT64_MAX, so callers that compare against it never
  // refuse for lack of room.
  if (stream == nullptr || _Util::diskFreeSpaceOf(::fileno(stream), bytes) != 0) return UINT64_MAX;
  return bytes;
}

void startWriteBack(FILE* stream) {
  if (stream == nullptr) return;
  (void)::sync_file_range(::fileno(stream), 0, 0, SYNC_FILE_RANGE_WRITE);  // a hint only
}

}  // namespace DownloadUtil
}  // namespace Launcher
