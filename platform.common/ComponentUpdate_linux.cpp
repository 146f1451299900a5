#include <ftw.h>
#include <sys/stat.h>

#include "ComponentUpdate.h"

namespace Launcher {

namespace {

thread_local uint64_t t_bytes = 0;

int _addBlocks(const char*, const struct stat* st, int, struct FTW*) {
  t_bytes += static_cast<uint64_t>(st->st_blocks) * 512;
  return 0;
}

}  // namespace

uint64_t _bytesOnDisk(const std::string& path) {
  t_bytes = 0;
  (void)::nftw(path.c_str(), _addBlocks, 32, FTW_PHYS);  // what cannot be walked counts as 0
  return t_bytes;
}

}  // namespace Launcher
