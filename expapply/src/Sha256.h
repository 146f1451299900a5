// SHA-256 digests (OpenSSL libcrypto) of memory ranges.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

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

}  // namespace ExpApply
