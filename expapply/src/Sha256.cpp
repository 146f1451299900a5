/*
 * Implements the two-level file digest: each kPieceSize piece is hashed alone and the file digest
 * is SHA-256 over the piece digests in order, so pieces can be hashed apart and joined later.
 */
#include "Sha256.h"

namespace ExpApply {

// Rounds up, so 0 bytes gives 0 pieces.
uint64_t pieceCount(uint64_t size) { return (size + kPieceSize - 1) / kPieceSize; }

Digest pieceDigest(const uint8_t* data, uint64_t size, uint64_t piece) {
  uint64_t start = piece * kPieceSize;
  // Only the last piece may be shorter than kPieceSize.
  uint64_t n = size - start < kPieceSize ? size - start : kPieceSize;
  return sha256(data + start, static_cast<size_t>(n));
}

Digest fileDigestOfPieces(const std::vector<Digest>& pieces) {
  CSha256 h;
  for (const Digest& d : pieces) h.update(d.data(), d.size());
  return h.finish();
}

Digest fileDigest(const uint8_t* data, uint64_t size) {
  std::vector<Digest> pieces(static_cast<size_t>(pieceCount(size)));
  for (uint64_t i = 0; i < pieces.size(); ++i) pieces[i] = pieceDigest(data, size, i);
  return fileDigestOfPieces(pieces);
}

}  // namespace ExpApply
