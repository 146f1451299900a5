#pragma once
// Checks the SHA-256 of a file while it is downloaded, so the file is known
// good or bad the moment its last byte is written, without reading it again.
// The hashing runs on a helper thread of its own, fed with copies of the
// written pieces (at most kMaxQueuedBytes wait; a writer that gets ahead by
// more waits), so it does not slow a download that is faster than one core
// can hash. A resumed download hashes the bytes already on disk once, when
// the attempt starts (also on the helper thread); an attempt that continues
// exactly where the previous one stopped keeps the running hash.
//
// One object per download; its calls come from the downloading thread.

#include <cstdint>
#include <memory>
#include <string>

#include "util/Util_Sha256.h"

namespace Launcher {

class CDownloadHash {
 public:
  // `path` is the file the download writes (a partial ".part" file).
  CDownloadHash(const _Util::Sha256Digest& expected, std::string path);
  ~CDownloadHash();
  CDownloadHash(const CDownloadHash&) = delete;
  CDownloadHash& operator=(const CDownloadHash&) = delete;

  // Called when an attempt starts writing after the first `heldBytes` bytes of
  // the file (whatever the writer buffered must be flushed). Unless the
  // running hash has been fed exactly those bytes, it starts over and hashes
  // them from the file. False when the file holds fewer bytes.
  [[nodiscard]] bool begin(uint64_t heldBytes);
  // Bytes appended to the file, in order (copied; may wait while the helper
  // is more than kMaxQueuedBytes behind).
  void update(const void* data, size_t size);
  // Whether the bytes fed so far have the expected digest (false too when the
  // held bytes could not be read). Waits for the helper; the next begin()
  // starts over.
  [[nodiscard]] bool matches();

  // Bytes fed so far: the held bytes of the last begin() and the updates since.
  uint64_t fedBytes() const { return _fed; }

  static constexpr size_t kMaxQueuedBytes = 8u << 20;

  // Whether the whole file at `path` has the digest `expected` (read on the
  // calling thread); false when it cannot be read.
  [[nodiscard]] static bool fileMatches(const std::string& path,
                                        const _Util::Sha256Digest& expected);

 private:
  struct SJob;
  void _stop();

  _Util::Sha256Digest _expected;
  std::string _path;
  std::unique_ptr<SJob> _job;
  uint64_t _fed = 0;
};

}  // namespace Launcher
