/*
 * Computes fileDigest() values on the worker pool: the bytes are split into kPieceSize pieces,
 * each piece's SHA-256 goes into its own slot, and the slots are combined with
 * fileDigestOfPieces() once every piece is done. digestOnPool() hashes a finished buffer at once,
 * while CResultHasher queues pieces as produced() reports progress and finish() queues the rest
 * and waits.
 */
#include <fcntl.h>

#include <algorithm>

#include "PieceHasher.h"

namespace ExpApply {

int digestOnPool(CWorkerPool& pool, CProgressRelay& relay, const uint8_t* data, uint64_t size,
                 Digest* out) {
  const uint64_t count = pieceCount(size);
  // Each task writes only its own slot, so the vector needs no lock.
  std::vector<Digest> pieces(static_cast<size_t>(count));
  auto hash = [&](uint64_t i) {
    if (relay.stopping()) return;
    pieces[i] = pieceDigest(data, size, i);
    relay.add(std::min(kPieceSize, size - i * kPieceSize));
  };
  {
    // a big file is hashed on every worker, a small one on this thread
    CTaskGroup group(pool);
    // Pieces from 1 go to the pool while piece 0 runs here, so a one-piece file never uses the
    // pool.
    for (uint64_t i = 1; i < count; ++i) group.submit([&hash, i]() { hash(i); });
    if (count > 0) hash(0);
    group.wait();
  }
  // After a stop some slots may be unhashed, so no digest is given.
  if (relay.stopping()) return EXAPATCH_USER_CANCEL;
  *out = fileDigestOfPieces(pieces);
  return EXAPATCH_SUCCESS;
}

CResultHasher::CResultHasher(CWorkerPool& pool, CProgressRelay& relay, const uint8_t* data,
                             uint64_t size, int fd)
    : _relay(relay),
      _data(data),
      _size(size),
      _fd(fd),
      _pieces(static_cast<size_t>(pieceCount(size))),
      _group(pool) {}

void CResultHasher::_hash(uint64_t i) {
  if (_relay.stopping()) return;
  _pieces[i] = pieceDigest(_data, _size, i);
  uint64_t len = std::min(kPieceSize, _size - i * kPieceSize);
  // only a hint to start the writeback; the sync before the commit is what counts
  if (_fd >= 0)
    (void)::sync_file_range(_fd, static_cast<off_t>(i * kPieceSize), static_cast<off_t>(len),
                            SYNC_FILE_RANGE_WRITE);  // a write-back hint only
  _relay.add(len);
}

void CResultHasher::produced(uint64_t produced) {
  // Only whole pieces are queued: with 4 MiB pieces, produced 9 MiB queues 2, and the short last
  // piece waits until produced reaches _size.
  const uint64_t ready = produced >= _size ? _pieces.size() : produced / kPieceSize;
  for (; _queued < ready; ++_queued) {
    const uint64_t i = _queued;
    _group.submit([this, i]() { _hash(i); });
  }
}

int CResultHasher::finish(Digest* out) {
  // Queues every piece not yet queued, the tail included.
  produced(_size);
  _group.wait();
  if (_relay.stopping()) return EXAPATCH_USER_CANCEL;
  *out = fileDigestOfPieces(_pieces);
  return EXAPATCH_SUCCESS;
}

}  // namespace ExpApply
