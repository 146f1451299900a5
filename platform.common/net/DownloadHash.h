#pragma once
// Checks the SHA-256 of a file while it is downloaded, so the file is known
// good or bad as soon as its last byte is written. A helper thread reads the
// file behind the writer (from the page cache, no copies in memory) and
// hashes what the writer has flushed so far; the writer never waits for it,
// and at the end only the last unhashed bytes remain. A resumed download
// hashes the bytes already on disk once; an attempt that continues exactly
// where the previous one stopped keeps the running hash.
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
  // running hash covers exactly those bytes, it starts over from the first
  // byte. False when the file holds fewer bytes.
  [[nodiscard]] bool begin(uint64_t heldBytes);
  // The writer appended `bytes` more bytes to the file. True when the helper
  // is due for more (every kHandOverBytes): the writer then flushes its stream
  // and calls handOver(). Bytes not handed over yet are hashed by matches().
  [[nodiscard]] bool written(uint64_t bytes);
  // Lets the helper read everything written so far; the writer flushed it.
  void handOver();
  static constexpr uint64_t kHandOverBytes = 4 << 20;
  // Whether the file's first fedBytes() bytes (flushed by the writer) have the
  // expected digest (false too when they could not be read). Waits for the
  // helper; the next begin() starts over.
  [[nodiscard]] bool matches();

  // The held bytes of the last begin() and those written since.
  uint64_t fedBytes() const { return _fed; }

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
  uint64_t _handedOver = 0;
};

}  // namespace Launcher
