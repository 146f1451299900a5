// The files a DeltaFrom or DeltaFromAny entry was compressed against: files
// of the old tree, read before anything in it changes, and new files of the
// same patch, read back once they are written.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ByteBuffer.h"
#include "Fd.h"
#include "PatchFormat.h"
#include "TreeFs.h"

namespace ExpApply {

// Opens the plain file at the relative `path` below `rootFd` for reading, one
// component at a time without following links. Returns 0;
// EXAPATCH_INVALID_FILE_FOUND when nothing or no plain file is there;
// EXAPATCH_INVALID_PATCH_FILE when the path names the apply's own journal;
// EXAPATCH_READ_FAILED.
[[nodiscard]] int openTreeFile(int rootFd, const std::string& path, CFd* out);
// The same, with the folders on the way taken from `dirs` (opened once per run).
[[nodiscard]] int openTreeFile(CDirCache& dirs, const std::string& path, CFd* out);

// Opens the written content of a new base (source New) for reading. Returns
// 0 or an EXAPATCH_* code, which the caller of CBaseSource::open() gets.
using TNewBaseOpener = std::function<int(const SBase& base, CFd* out)>;

// Whether this run has hashed the old file a base names already and found it
// to be that base (the file the base's entry replaces, checked before
// anything is written): its digest is then not taken again. The digest of
// every result still guards against a change since.
using TCheckedBase = std::function<bool(const SBase& base)>;

// A new base whose bytes this run holds in memory already (a file of a shared
// frame decoded for the entries that share it): `*bytes` points at them and
// `*keep` keeps them alive. Returns 0; kNotInMemory to read the base from its
// file instead; or the code of the failure that stops the entry.
constexpr int kNotInMemory = -1;
using TBaseInMemory =
    std::function<int(const SBase& base, std::shared_ptr<const void>* keep, const uint8_t** bytes)>;

// Where the bases of an entry come from beside the old tree; each may be
// empty.
struct SBaseAccess {
  // the tree's folders, opened once per run (null: each old base is found
  // from the root)
  CDirCache* dirs = nullptr;
  TNewBaseOpener openNew;
  TCheckedBase checked;
  TBaseInMemory inMemory;
};

class CBaseSource {
 public:
  CBaseSource() = default;
  ~CBaseSource();
  CBaseSource(const CBaseSource&) = delete;
  CBaseSource& operator=(const CBaseSource&) = delete;

  // Opens the bases of `e`: old ones below `rootFd` (openTreeFile()), new
  // ones through `openNew`; checks each one's size and digest against the
  // file list and makes the decoder's prefix of them (a single base over
  // kReadLimit mapped in place, others read into memory, several joined).
  // `*ddict` then refers to this object's
  // bytes and must be freed before it. Returns 0; EXAPATCH_INVALID_FILE_FOUND
  // when a base is missing, not a plain file or not the one named (an old
  // one: the tree does not hold the version the patch starts from; a new
  // one: its written content was changed behind the run's back);
  // EXAPATCH_INVALID_PATCH_FILE when a base names the apply's own journal or
  // is new without `openNew`; EXAPATCH_READ_FAILED, EXAPATCH_OUT_OF_MEMORY,
  // or a code of `openNew`.
  [[nodiscard]] int open(int rootFd, const SEntry& e, const SBaseAccess& access,
                         ZSTD_DDict** ddict);

 private:
  // A single base larger than this is mapped; smaller ones, and several
  // joined, are read into memory.
  static constexpr uint64_t kReadLimit = 4ull << 20;

  [[nodiscard]] int _openOne(int rootFd, const SBase& base, const SBaseAccess& access, CFd* fd);
  [[nodiscard]] int _mapOne(int rootFd, const SBase& base, const SBaseAccess& access, bool checked);
  [[nodiscard]] int _readOne(int rootFd, const SBase& base, const SBaseAccess& access, bool checked,
                             uint8_t* into);

  CFd _fd;
  CMapping _map;
  CByteBuffer _joined;
  std::vector<std::shared_ptr<const void>> _kept;  // bases held in memory by others
};

}  // namespace ExpApply
