/*
 * Runs a phase by letting up to pool-size loops pull indexes from one shared atomic counter, so
 * indexes are handed out in increasing order. The calling thread relays progress until `running`
 * falls to zero. The first real failure is kept in `failure` and stops the other loops through the
 * relay.
 */
#include "JobRunner.h"

#include <algorithm>
#include <atomic>
#include <new>

namespace ExpApply {

int runJobs(CWorkerPool& pool, CProgressRelay& relay, size_t count, uint32_t phase,
            const std::function<int(size_t)>& job) {
  if (relay.stopping()) return relay.cancelled() ? EXAPATCH_USER_CANCEL : EXAPATCH_INTERNAL_ERROR;
  if (count == 0) return EXAPATCH_SUCCESS;

  std::atomic<size_t> next{0};
  std::atomic<int> failure{0};
  std::atomic<size_t> running{0};
  auto loop = [&]() {
    for (;;) {
      if (relay.stopping()) break;
      size_t i = next.fetch_add(1);
      if (i >= count) break;
      int rc;
      try {
        rc = job(i);
      } catch (const std::bad_alloc&) {
        rc = EXAPATCH_OUT_OF_MEMORY;
      } catch (...) {
        rc = EXAPATCH_INTERNAL_ERROR;
      }
      // A cancel returned because a stop is already under way is not counted as a failure; any
      // other code is kept only if no failure came first.
      if (rc != EXAPATCH_SUCCESS && !(rc == EXAPATCH_USER_CANCEL && relay.stopping())) {
        int none = 0;
        failure.compare_exchange_strong(none, rc);
        relay.stop();
      }
    }
    running.fetch_sub(1);
    relay.wake();
  };

  // With no workers, the loop runs on the calling thread and nothing is relayed while it runs.
  const size_t loops = std::min<size_t>(count, pool.size());
  if (loops == 0) {
    // no workers at all: the jobs run here, reported between phases only
    running.fetch_add(1);
    loop();
    return relay.cancelled() ? EXAPATCH_USER_CANCEL : failure.load();
  }
  auto finished = [&]() { return running.load() == 0; };
  relay.startRelaying();
  CTaskGroup group(pool);
  try {
    for (size_t t = 0; t < loops; ++t) {
      running.fetch_add(1);
      group.submit(loop);
    }
  } catch (...) {
    // Loops already queued see the stop and leave; relaying until they have left keeps the
    // callback on this thread.
    running.fetch_sub(1);  // the one that was not queued
    relay.stop();
    relay.relayUntil(phase, finished);
    group.wait();
    return EXAPATCH_MULTITHREADING_ERROR;
  }
  relay.relayUntil(phase, finished);
  group.wait();
  if (relay.cancelled()) return EXAPATCH_USER_CANCEL;
  return failure.load();
}

}  // namespace ExpApply
