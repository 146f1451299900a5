// Applies a parsed patch to a directory tree, all or nothing.
#pragma once

#include <cstdint>
#include <string>

#include "PatchStream.h"
#include "expapply.h"

namespace ExpApply {

struct SApplyOptions {
  uint32_t bufferSize = 64 * 1024;        // bytes per read from the patch
  uint64_t progressInterval = 512 << 10;  // most bytes of work between messages
  ExaPatchCallback callback = nullptr;
  uint64_t userData = 0;
  unsigned threads = 0;  // 0: one per processor, at most 8
};

// Applies the patch in `stream` to the folder `targetDir`. Returns an
// EXAPATCH_* code; on any code but 0 the folder is as it was.
int applyPatch(const CPatchStream& stream, const std::string& targetDir,
               const SApplyOptions& options);

}  // namespace ExpApply
