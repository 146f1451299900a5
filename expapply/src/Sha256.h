// SHA-256 digests of memory ranges and of files in pieces. The hasher itself
// is the launcher's (Util_Sha256.h), shared with the patch library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Util_Sha256.h"

namespace ExpApply {

using Digest = _Util::Sha256Digest;
using CSha256 = _Util::CSha256;
using _Util::sha256;

// Files are identified by a digest that can be computed on several cores: the
// SHA-256 of the SHA-256 digests of the file's pieces of kPieceSize bytes, in
// order (an empty file has no pieces).
constexpr uint64_t kPieceSize = 4ull << 20;

uint64_t pieceCount(uint64_t size);
Digest pieceDigest(const uint8_t* data, uint64_t size, uint64_t piece);
Digest fileDigestOfPieces(const std::vector<Digest>& pieces);
// The same, computed on this thread.
Digest fileDigest(const uint8_t* data, uint64_t size);

}  // namespace ExpApply
