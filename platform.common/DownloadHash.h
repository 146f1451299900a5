#pragma once
// Checks the SHA-256 of a file while it is downloaded, so the file is known
// good or bad the moment its last byte is written, without reading it again.
// A resumed download hashes the bytes already on disk once, when the attempt
// starts; an attempt that continues exactly where the previous one stopped
// reuses the running hash. One object per download, used on its thread.

#include <cstdint>
#include <memory>
#include <string>

#include "util/Util_Sha256.h"

namespace Launcher {

class CDownloadHash {
 public:
  explicit CDownloadHash(const _Util::Sha256Digest& expected) : _expected(expected) {}

  // Called when an attempt starts writing after the first `heldBytes` bytes of
  // the file at `path` (whatever the writer buffered must be flushed). Unless
  // the running hash has seen exactly those bytes, it starts over and hashes
  // them from the file. False when they cannot be read.
  [[nodiscard]] bool begin(const std::string& path, uint64_t heldBytes);
  // Bytes appended to the file, in order.
  void update(const void* data, size_t size);
  // Whether the bytes seen so far have the expected digest. Ends the running
  // hash: the next begin() starts over.
  [[nodiscard]] bool matches();

  uint64_t hashedBytes() const { return _hashed; }

 private:
  _Util::Sha256Digest _expected;
  std::unique_ptr<_Util::CSha256> _running;
  uint64_t _hashed = 0;
};

}  // namespace Launcher
