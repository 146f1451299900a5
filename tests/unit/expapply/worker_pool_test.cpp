// The run's one pool: nested groups finish on any number of workers, no more
// threads than the pool was given ever run tasks, and the job runner stops at
// the first failure or a cancel.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "JobRunner.h"
#include "ProgressRelay.h"
#include "WorkerPool.h"

using namespace ExpApply;

namespace {

TEST(WorkerPoolTest, NestedGroupsFinishOnAnyNumberOfWorkers) {
  for (unsigned workers : {0u, 1u, 2u, 4u}) {
    SCOPED_TRACE(workers);
    CWorkerPool pool(workers);
    std::mutex mutex;
    std::set<std::thread::id> seen;
    std::atomic<int> leaves{0};
    {
      CTaskGroup outer(pool);
      for (int i = 0; i < 8; ++i) {
        outer.submit([&]() {
          // every outer task waits for a group of its own, as a file's check
          // waits for its pieces
          CTaskGroup inner(pool);
          for (int k = 0; k < 16; ++k)
            inner.submit([&]() {
              std::lock_guard<std::mutex> lock(mutex);
              seen.insert(std::this_thread::get_id());
              ++leaves;
            });
          inner.wait();
        });
      }
      outer.wait();
    }
    EXPECT_EQ(leaves.load(), 8 * 16);
    // the workers and the waiting thread, never more
    EXPECT_LE(seen.size(), workers + 1);
  }
}

// The processors the calling thread's affinity mask allows.
unsigned allowedProcessors() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  EXPECT_EQ(::sched_getaffinity(0, sizeof(mask), &mask), 0);
  return std::max(1, CPU_COUNT(&mask));
}

TEST(WorkerPoolTest, PoolIsBoundedByTheUsableProcessors) {
  const unsigned cores = allowedProcessors();
  EXPECT_EQ(CWorkerPool::usableProcessors(), cores);
  EXPECT_EQ(CWorkerPool::threadsFor(0), cores);
  EXPECT_EQ(CWorkerPool::threadsFor(cores * 8), cores);
  EXPECT_EQ(CWorkerPool::threadsFor(1), 1u);
}

// A process pinned to one processor (taskset) gets one worker, however many
// the machine has.
TEST(WorkerPoolTest, PoolFollowsTheAffinityMask) {
  cpu_set_t saved;
  CPU_ZERO(&saved);
  ASSERT_EQ(::sched_getaffinity(0, sizeof(saved), &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  const int cpu = ::sched_getcpu();
  CPU_SET(cpu >= 0 ? cpu : 0, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
  const unsigned pinned = CWorkerPool::usableProcessors();
  const unsigned workers = CWorkerPool::threadsFor(0);
  ASSERT_EQ(::sched_setaffinity(0, sizeof(saved), &saved), 0);
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(workers, 1u);
}

TEST(WorkerPoolTest, JobsStopAtTheFirstFailureAndAtACancel) {
  struct SCase {
    const char* name;
    ExaPatchCallback callback;
    int failAt;  // job index that fails, -1 none
    int expected;
  } cases[] = {
      {"all succeed", nullptr, -1, EXAPATCH_SUCCESS},
      {"one fails", nullptr, 37, EXAPATCH_WRITE_FAILED},
      {"the caller cancels",
       [](uint32_t, void*, uint64_t) -> int32_t { return EXAPATCH_ANSWER_CANCEL; }, -1,
       EXAPATCH_USER_CANCEL},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    CWorkerPool pool(3);
    CProgressRelay relay(c.callback, 0, 1);
    relay.setTotal(1000);
    std::atomic<size_t> ran{0};
    int rc = runJobs(pool, relay, 1000, EXAPATCH_PHASE_WRITE, [&](size_t i) -> int {
      ++ran;
      relay.add(1);
      if (static_cast<int>(i) == c.failAt) return EXAPATCH_WRITE_FAILED;
      return EXAPATCH_SUCCESS;
    });
    EXPECT_EQ(rc, c.expected);
    if (c.expected == EXAPATCH_SUCCESS) {
      EXPECT_EQ(ran.load(), 1000u);
    } else {
      EXPECT_LT(ran.load(), 1000u);
    }
  }
}

}  // namespace
