// SHA-256 digests (OpenSSL libcrypto) of memory ranges.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ExpApply {

using Digest = std::array<uint8_t, 32>;

// Incremental SHA-256. A context that could not be created makes `ok()` false;
// its digest is then all zero and never matches a real one.
class CSha256 {
 public:
  CSha256();
  ~CSha256();
  CSha256(const CSha256&) = delete;
  CSha256& operator=(const CSha256&) = delete;

  bool ok() const { return _ok; }
  void update(const void* data, size_t size);
  Digest finish();

 private:
  struct SCtx;
  std::unique_ptr<SCtx> _ctx;
  bool _ok = false;
};

Digest sha256(const void* data, size_t size);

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
