// A patch read as one byte sequence from one or more files (a patch split into
// parts is read as the parts in order). Reads are positional and may come from
// several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Fd.h"

namespace ExpApply {

class CPatchStream {
 public:
  // Opens the files in order. Returns an EXAPATCH_* code: 25 for a missing
  // file, 7 when a file cannot be opened or is not a regular file.
  [[nodiscard]] int open(const std::vector<std::string>& paths);

  uint64_t size() const { return _size; }

  // Reads exactly `n` bytes at `offset`. Returns 0, 16 (EXAPATCH_UNEXPECTED_EOF)
  // when the range passes the end, or 3 on a read error.
  [[nodiscard]] int read(uint64_t offset, void* buf, size_t n) const;

 private:
  struct SPart {
    CFd fd;
    uint64_t start = 0;
    uint64_t size = 0;
  };
  std::vector<SPart> _parts;
  uint64_t _size = 0;
};

}  // namespace ExpApply
