/*
 * Makes the zstd dictionary that an entry is decoded against, out of its bases. open() takes one
 * of two paths. A single base over kReadLimit is taken from memory that another reader holds, or
 * else mapped in place. Any other set of bases is copied end to end into _joined. Each base file
 * comes through _openOne(), which finds old bases below the tree root without following links,
 * finds new ones through openNew, and checks their type and size. The digest is skipped only when
 * checked() reports the base as verified already. The dictionary refers to this object's bytes.
 */
#define ZSTD_STATIC_LINKING_ONLY
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <new>

#include "BaseSource.h"
#include "Journal.h"
#include "Sha256.h"
#include "TreeFs.h"
#include "expapply.h"

namespace ExpApply {

CBaseSource::~CBaseSource() = default;

namespace {

int _openTreeFile(const std::string& path, const std::function<SDirWalk(const SSplitPath&)>& walkTo,
                  CFd* out) {
  SSplitPath split = splitPath(path);
  // A path with no folders is its own top component, so a bare leaf is still compared with the
  // journal's names.
  const std::string& top = split.dirs.empty() ? split.leaf : split.dirs.front();
  if (top == kJournalName || top == kJournalNewName) return EXAPATCH_INVALID_PATCH_FILE;
  SDirWalk walk = walkTo(split);
  if (walk.status == EWalk::Error) return EXAPATCH_READ_FAILED;
  if (walk.status != EWalk::Ok) return EXAPATCH_INVALID_FILE_FOUND;
  *out = CFd(::openat(walk.fd->get(), split.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // O_NOFOLLOW makes a link at the leaf fail with ELOOP; like ENOENT and ENOTDIR, that counts as
  // the expected file not being there, and any other error counts as a read failure.
  if (!out->valid())
    return errno == ENOENT || errno == ELOOP || errno == ENOTDIR ? EXAPATCH_INVALID_FILE_FOUND
                                                                 : EXAPATCH_READ_FAILED;
  return EXAPATCH_SUCCESS;
}

}  // namespace

int openTreeFile(int rootFd, const std::string& path, CFd* out) {
  return _openTreeFile(
      path, [rootFd](const SSplitPath& split) { return walkDir(rootFd, split.dirs); }, out);
}

int openTreeFile(CDirCache& dirs, const std::string& path, CFd* out) {
  return _openTreeFile(
      path, [&dirs](const SSplitPath& split) { return dirs.walk(split.dirs); }, out);
}

int CBaseSource::_openOne(int rootFd, const SBase& base, const SBaseAccess& access, CFd* fd) {
  if (base.source == EBaseSource::New) {
    if (!access.openNew) return EXAPATCH_INVALID_PATCH_FILE;
    if (int rc = access.openNew(base, fd)) return rc;
  } else if (int rc = access.dirs ? openTreeFile(*access.dirs, base.path, fd)
                                  : openTreeFile(rootFd, base.path, fd)) {
    return rc;
  }
  struct stat st;
  // The size is checked for new bases too, so a written file that has shrunk or grown since is
  // refused before any of it is read.
  if (::fstat(fd->get(), &st) != 0) return EXAPATCH_READ_FAILED;
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != base.size)
    return EXAPATCH_INVALID_FILE_FOUND;
  return EXAPATCH_SUCCESS;
}

// An old base that differs is a tree of another version; a new one that
// differs from what this run wrote and checked was changed behind its back.
int _checkDigest(const SBase& base, const uint8_t* bytes) {
  return fileDigest(bytes, base.size) == base.hash ? EXAPATCH_SUCCESS : EXAPATCH_INVALID_FILE_FOUND;
}

int CBaseSource::_mapOne(int rootFd, const SBase& base, const SBaseAccess& access, bool checked) {
  if (int rc = _openOne(rootFd, base, access, &_fd)) return rc;
  // The descriptor and the mapping are members, so the prefix stays valid for as long as this
  // object does.
  if (!_map.map(_fd.get(), base.size, false)) return EXAPATCH_READ_FAILED;
  return checked ? EXAPATCH_SUCCESS : _checkDigest(base, _map.data());
}

int CBaseSource::_readOne(int rootFd, const SBase& base, const SBaseAccess& access, bool checked,
                          uint8_t* into) {
  CFd fd;
  if (int rc = _openOne(rootFd, base, access, &fd)) return rc;
  // pread may return fewer bytes than asked, so this loops until base.size bytes are in and
  // retries on EINTR.
  for (uint64_t at = 0; at < base.size;) {
    ssize_t n =
        ::pread(fd.get(), into + at, static_cast<size_t>(base.size - at), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return EXAPATCH_READ_FAILED;
    if (n == 0) return EXAPATCH_INVALID_FILE_FOUND;  // shorter than it said a moment ago
    at += static_cast<uint64_t>(n);
  }
  return checked ? EXAPATCH_SUCCESS : _checkDigest(base, into);
}

int CBaseSource::open(int rootFd, const SEntry& e, const SBaseAccess& access, ZSTD_DDict** ddict) {
  auto isChecked = [&](const SBase& base) { return access.checked && access.checked(base); };
  // a base held in memory: 0 with `*bytes` set, kNotInMemory, or a failure
  auto fromMemory = [&](const SBase& base, const uint8_t** bytes) {
    if (!access.inMemory || base.source != EBaseSource::New) return kNotInMemory;
    std::shared_ptr<const void> keep;
    int rc = access.inMemory(base, &keep, bytes);
    // Holding the owner in _kept keeps the bytes alive while the dictionary refers to them.
    if (rc == EXAPATCH_SUCCESS) _kept.push_back(std::move(keep));
    return rc;
  };
  const uint8_t* prefix = nullptr;
  size_t prefixSize = 0;
  // For example, a single 5 MiB base is mapped, while two 3 MiB bases are read into one 6 MiB
  // buffer.
  if (e.bases.size() == 1 && e.bases.front().size > kReadLimit) {
    const SBase& base = e.bases.front();
    int rc = fromMemory(base, &prefix);
    if (rc == kNotInMemory) {
      if ((rc = _mapOne(rootFd, base, access, isChecked(base)))) return rc;
      prefix = _map.data();
    } else if (rc != EXAPATCH_SUCCESS) {
      return rc;
    }
    prefixSize = static_cast<size_t>(base.size);
  } else {
    // small bases, and several (the reader keeps them below kMaxJoinedBases
    // together), are read into one buffer: mapping each would cost more than
    // its bytes (page faults, and unmappings that stop every thread)
    uint64_t total = 0;
    for (const SBase& base : e.bases) total += base.size;
    if (!_joined.allocate(static_cast<size_t>(total))) return EXAPATCH_OUT_OF_MEMORY;
    // the files first, then what others decode in memory (which may mean
    // waiting for them)
    for (bool inMemory : {false, true}) {
      uint64_t at = 0;
      for (const SBase& base : e.bases) {
        const bool mayBeInMemory = access.inMemory && base.source == EBaseSource::New;
        if (mayBeInMemory == inMemory) {
          const uint8_t* bytes = nullptr;
          // A new base that is not held in memory after all is read from its file into the same
          // slot.
          int rc = inMemory ? fromMemory(base, &bytes) : kNotInMemory;
          if (rc == EXAPATCH_SUCCESS)
            std::memcpy(_joined.data() + at, bytes, static_cast<size_t>(base.size));
          else if (rc != kNotInMemory)
            return rc;
          else if ((rc = _readOne(rootFd, base, access, isChecked(base), _joined.data() + at)))
            return rc;
        }
        at += base.size;
      }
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
