// Runs the independent jobs of one phase of an apply on the run's worker
// pool while the calling thread relays progress and turns a cancel answer
// into a stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "ProgressRelay.h"
#include "WorkerPool.h"

namespace ExpApply {

// Runs job(0..count-1) on `pool`. A job returns 0 or an EXAPATCH_* code and
// should return soon after relay.stopping() turns true; the first failure
// stops the others. Returns EXAPATCH_USER_CANCEL after a cancel, else the
// first failure, else 0. Call from the thread that owns the callback. Jobs
// start in index order: job i starts only after jobs 0..i-1 have started, so
// a job may wait for a job of a lower index.
[[nodiscard]] int runJobs(CWorkerPool& pool, CProgressRelay& relay, size_t count, uint32_t phase,
                          const std::function<int(size_t)>& job);

}  // namespace ExpApply
