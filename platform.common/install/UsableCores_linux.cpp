// The processor count from the affinity mask of the process.

#include <sched.h>

#include <thread>

#include "UsableCores.h"

namespace Launcher {

size_t usableCoreCount() {
  size_t count = std::thread::hardware_concurrency();
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof(mask), &mask) == 0) {
    const size_t allowed = static_cast<size_t>(CPU_COUNT(&mask));
    if (allowed > 0 && (count == 0 || allowed < count)) count = allowed;
  }
  return count > 0 ? count : 1;
}

}  // namespace Launcher
