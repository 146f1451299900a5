/*
 * Linux helpers for a download written through a stdio stream: the free bytes of the volume
 * holding its file, and an asynchronous start of writing its dirty pages from offset 0 to the end
 * of the file; a null stream gives kFreeBytesUnknown or does nothing.
 */
#include <fcntl.h>

#include <cstdint>
#include <cstdio>

#include "DownloadUtil.h"
#include "util/VolumeSpace.h"

namespace Launcher {
namespace DownloadUtil {

uint64_t availableBytes(const CUpdateEnvironment& env, FILE* stream) {
  if (stream == nullptr) return _Util::kFreeBytesUnknown;
  return env.freeBytes(::fileno(stream));
}

void startWriteBack(FILE* stream) {
  if (stream == nullptr) return;
  (void)::sync_file_range(::fileno(stream), 0, 0, SYNC_FILE_RANGE_WRITE);  // a hint only
}

}  // namespace DownloadUtil
}  // namespace Launcher
