// Applies a parsed patch to a directory tree, all or nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "PatchStream.h"
#include "expapply.h"

namespace ExpApply {

struct SApplyOptions {
  uint32_t bufferSize = 64 * 1024;        // bytes per read from the patch
  uint64_t progressInterval = 512 << 10;  // most bytes of work between messages
  ExaPatchCallback callback = nullptr;
  uint64_t userData = 0;
  unsigned threads = 0;  // workers of the run's pool; 0 (and at most): one per processor
  // For tests, never set by the exported calls: called after every change on
  // disk from the journal's creation to its removal (a test stops the process
  // there to see that the next run puts the folder right), and false to
  // replace files with two renames as on file systems that cannot exchange.
  std::function<void()> afterStep;
  bool exchange = true;
  // For tests: the free bytes of the target's volume, instead of asking the
  // system.
  std::function<uint64_t()> freeBytes;
};

// Applies the patch in `stream` to the folder `targetDir`. Returns an
// EXAPATCH_* code; on any code but 0 the folder is as it was. A journal that a
// run which died left in the folder is settled first: the folder then holds
// the version that run started from (or, had it completed its commit, the one
// it made).
[[nodiscard]] int applyPatch(const CPatchStream& stream, const std::string& targetDir,
                             const SApplyOptions& options);

}  // namespace ExpApply
