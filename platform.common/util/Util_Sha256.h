#pragma once
// SHA-256 (OpenSSL libcrypto): the one hasher of the launcher, its tools and
// the patch library. Thread-safe; each object is used by one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace _Util {

using Sha256Digest = std::array<uint8_t, 32>;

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
  // The digest of everything passed to update(); the object is spent afterwards.
  Sha256Digest finish();

 private:
  struct SCtx;
  std::unique_ptr<SCtx> _ctx;
  bool _ok = false;
};

Sha256Digest sha256(const void* data, size_t size);

// 64 lower-case hex digits.
std::string toHex(const Sha256Digest& digest);
// Reads 64 hex digits (either case); false for anything else.
[[nodiscard]] bool parseSha256Hex(const std::string& text, Sha256Digest* out);

}  // namespace _Util
