#include <malloc.h>

#include "ProcessMemory.h"

namespace ZibPatch {

void returnFreedMemoryPromptly() {
  // a fixed threshold: glibc otherwise raises it to 32 MiB after the first
  // large free, and blocks below it stay in the per-thread arenas
  (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

}  // namespace ZibPatch
