// The old files a DeltaFrom entry was compressed against, read from the tree
// before anything in it changes.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <vector>

#include "Fd.h"
#include "PatchFormat.h"

namespace ExpApply {

class CBaseSource {
 public:
  CBaseSource() = default;
  ~CBaseSource();
  CBaseSource(const CBaseSource&) = delete;
  CBaseSource& operator=(const CBaseSource&) = delete;

  // Opens the bases of `e` below `rootFd`, one component at a time without
  // following links, checks each one's size and digest against the file list
  // and makes the decoder's prefix of them (the only base mapped in place,
  // several joined in memory). `*ddict` then refers to this object's bytes and
  // must be freed before it. Returns 0; EXAPATCH_INVALID_FILE_FOUND when a
  // base is missing, not a plain file or not the one named (the tree does not
  // hold the version the patch starts from); EXAPATCH_INVALID_PATCH_FILE when
  // a base names the apply's own journal; EXAPATCH_READ_FAILED or
  // EXAPATCH_OUT_OF_MEMORY.
  [[nodiscard]] int open(int rootFd, const SEntry& e, ZSTD_DDict** ddict);

 private:
  [[nodiscard]] int _mapOne(int rootFd, const SBase& base, CFd* fd, CMapping* map);

  CFd _fd;
  CMapping _map;
  std::vector<uint8_t> _joined;
};

}  // namespace ExpApply
