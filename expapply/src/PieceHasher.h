// File digests computed on the run's worker pool, piece by piece: of a file
// already there, or of a result while the decoder is still producing it.
#pragma once

#include <cstdint>
#include <vector>

#include "ProgressRelay.h"
#include "Sha256.h"
#include "WorkerPool.h"

namespace ExpApply {

// Hashes the `size` bytes at `data` (pieces shared out on the pool, each
// counted as done work). Returns 0, or EXAPATCH_USER_CANCEL once the run
// stops. May throw std::bad_alloc.
[[nodiscard]] int digestOnPool(CWorkerPool& pool, CProgressRelay& relay, const uint8_t* data,
                               uint64_t size, Digest* out);

// Hashes the pieces of a result while the decoder is still producing it: a
// piece is queued on the pool once the decoder has moved past its end (the
// decoder never writes behind its position again), so the digest covers
// exactly the bytes the commit will put in place. A hashed piece is handed to
// the kernel's writeback at once (`fd` is the result's file, or -1 for bytes
// written to it later), which leaves the sync before the commit less to wait
// for. Destroying the hasher waits for
// the pieces queued.
class CResultHasher {
 public:
  CResultHasher(CWorkerPool& pool, CProgressRelay& relay, const uint8_t* data, uint64_t size,
                int fd);

  // The decoder has written everything before `produced`. May throw
  // std::bad_alloc.
  void produced(uint64_t produced);

  // Waits for every piece (helping on this thread) and gives the digest.
  // Returns 0, or EXAPATCH_USER_CANCEL once the run stops.
  [[nodiscard]] int finish(Digest* out);

 private:
  void _hash(uint64_t piece);

  CProgressRelay& _relay;
  const uint8_t* _data;
  uint64_t _size;
  int _fd;
  std::vector<Digest> _pieces;
  uint64_t _queued = 0;  // pieces handed to the pool
  CTaskGroup _group;     // last: waited for before the rest goes
};

}  // namespace ExpApply
