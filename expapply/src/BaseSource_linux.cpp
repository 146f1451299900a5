#define ZSTD_STATIC_LINKING_ONLY
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "BaseSource.h"
#include "Journal.h"
#include "Sha256.h"
#include "TreeFs.h"
#include "expapply.h"

namespace ExpApply {

CBaseSource::~CBaseSource() = default;

int openTreeFile(int rootFd, const std::string& path, CFd* out) {
  SSplitPath split = splitPath(path);
  const std::string& top = split.dirs.empty() ? split.leaf : split.dirs.front();
  if (top == kJournalName || top == kJournalNewName) return EXAPATCH_INVALID_PATCH_FILE;
  SDirWalk walk = walkDir(rootFd, split.dirs);
  if (walk.status == EWalk::Error) return EXAPATCH_READ_FAILED;
  if (walk.status != EWalk::Ok) return EXAPATCH_INVALID_FILE_FOUND;
  *out = CFd(::openat(walk.fd->get(), split.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!out->valid())
    return errno == ENOENT || errno == ELOOP || errno == ENOTDIR ? EXAPATCH_INVALID_FILE_FOUND
                                                                 : EXAPATCH_READ_FAILED;
  return EXAPATCH_SUCCESS;
}

int CBaseSource::_mapOne(int rootFd, const SBase& base, const TNewBaseOpener& openNew, CFd* fd,
                         CMapping* map) {
  if (base.source == EBaseSource::New) {
    if (!openNew) return EXAPATCH_INVALID_PATCH_FILE;
    if (int rc = openNew(base, fd)) return rc;
  } else if (int rc = openTreeFile(rootFd, base.path, fd)) {
    return rc;
  }
  // an old base that differs is a tree of another version; a new one that
  // differs from what this run wrote and checked was changed behind its back
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return EXAPATCH_READ_FAILED;
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != base.size)
    return EXAPATCH_INVALID_FILE_FOUND;
  if (!map->map(fd->get(), base.size, false)) return EXAPATCH_READ_FAILED;
  if (fileDigest(map->data(), base.size) != base.hash) return EXAPATCH_INVALID_FILE_FOUND;
  return EXAPATCH_SUCCESS;
}

int CBaseSource::open(int rootFd, const SEntry& e, const TNewBaseOpener& openNew,
                      ZSTD_DDict** ddict) {
  const uint8_t* prefix = nullptr;
  size_t prefixSize = 0;
  if (e.bases.size() == 1) {
    if (int rc = _mapOne(rootFd, e.bases.front(), openNew, &_fd, &_map)) return rc;
    prefix = _map.data();
    prefixSize = static_cast<size_t>(_map.size());
  } else {
    // the reader keeps several bases below kMaxJoinedBases together
    try {
      for (const SBase& base : e.bases) {
        CFd fd;
        CMapping map;
        if (int rc = _mapOne(rootFd, base, openNew, &fd, &map)) return rc;
        _joined.insert(_joined.end(), map.data(), map.data() + map.size());
      }
    } catch (const std::bad_alloc&) {
      return EXAPATCH_OUT_OF_MEMORY;
    }
    prefix = _joined.data();
    prefixSize = _joined.size();
  }
  // raw content referenced in place, whatever its first bytes
  *ddict = ZSTD_createDDict_advanced(prefix, prefixSize, ZSTD_dlm_byRef, ZSTD_dct_rawContent,
                                     ZSTD_defaultCMem);
  return *ddict != nullptr ? EXAPATCH_SUCCESS : EXAPATCH_OUT_OF_MEMORY;
}

}  // namespace ExpApply
