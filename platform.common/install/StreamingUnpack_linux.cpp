#include <fcntl.h>
#include <unistd.h>

#include "StreamingUnpack.h"

namespace Launcher {

void _startWriteBack(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);  // a write-back hint only
  (void)::close(fd);  // read or already synced: nothing to report
}

}  // namespace Launcher
