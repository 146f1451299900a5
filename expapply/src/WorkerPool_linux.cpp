// The processor count of the worker pool, from the affinity mask.
#include <sched.h>

#include <memory>
#include <thread>

#include "WorkerPool.h"

namespace ExpApply {

unsigned CWorkerPool::usableProcessors() {
  const unsigned known = std::thread::hardware_concurrency();
  // a mask sized for the processors the system may have, not only CPU_SETSIZE
  const int slots = static_cast<int>(known > CPU_SETSIZE ? known : CPU_SETSIZE);
  const size_t bytes = CPU_ALLOC_SIZE(slots);
  std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> mask(CPU_ALLOC(slots), [](cpu_set_t* m) {
    if (m != nullptr) CPU_FREE(m);
  });
  unsigned count = known;
  if (mask != nullptr && ::sched_getaffinity(0, bytes, mask.get()) == 0) {
    const unsigned allowed = static_cast<unsigned>(CPU_COUNT_S(bytes, mask.get()));
    if (allowed > 0 && (count == 0 || allowed < count)) count = allowed;
  }
  return count > 0 ? count : 1;
}

}  // namespace ExpApply
