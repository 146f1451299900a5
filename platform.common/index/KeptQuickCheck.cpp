// The start-up quick check read straight from the compact form of the kept
// index: one read of the form, no FileIndex.
#include "CompactIndex.h"
#include "FileIndex.h"
#include "Verify.h"
#include "util/Util_File.h"

namespace Launcher {

bool quickCheckKept(const std::string& recordPath, const std::string& installDir,
                    std::string& version, std::vector<std::string>& damaged) {
  version.clear();
  damaged.clear();
  IndexFileIdentity identity;
  if (identityOf(keptIndexPath(recordPath), identity) != 0) return false;
  std::string bytes;
  if (_Util::readSmallFile(compactIndexPath(recordPath), bytes, kMaxFileIndexBytes) != 0)
    return false;
  CompactIndexView index;
  // loadKeptIndex, which the caller takes next, says why
  if (!viewCompactIndex(bytes, identity, index)) return false;
  damaged = quickCheck(index.files, installDir);
  version.assign(index.version.data(), index.version.size());
  return true;
}

}  // namespace Launcher
