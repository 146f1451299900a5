// How the process's allocator hands memory back.
#pragma once

namespace ZibPatch {

// Large blocks (1 MiB and more) are mapped on their own and unmapped as soon
// as they are freed, whichever thread frees them: the builder's workers make
// and drop compressors of many sizes, and an allocator that keeps freed
// blocks for reuse per thread holds far more than the memory budget counts.
// Process-wide; called once before a build.
void returnFreedMemoryPromptly();

}  // namespace ZibPatch
