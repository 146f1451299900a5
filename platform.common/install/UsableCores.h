#pragma once
// How many threads a CPU-bound job of this process can keep busy.

#include <cstddef>

namespace Launcher {

// The processors this process may run on (its affinity mask, so a process
// pinned with taskset counts only its own), never more than
// std::thread::hardware_concurrency() when that is known, and at least 1.
size_t usableCoreCount();

}  // namespace Launcher
