// One bounded set of worker threads for a whole apply: checking the old
// files, decoding the new ones and hashing what was written all share it, so
// a run never holds more threads than the pool was given.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ExpApply {

class CTaskGroup;

class CWorkerPool {
 public:
  // Starts up to `threads` workers (fewer when the system refuses threads,
  // possibly none: tasks then run on the threads that wait for them).
  explicit CWorkerPool(unsigned threads);
  // Stops the workers once the tasks they run have returned. Every group
  // must have been waited for before.
  ~CWorkerPool();
  CWorkerPool(const CWorkerPool&) = delete;
  CWorkerPool& operator=(const CWorkerPool&) = delete;

  unsigned size() const { return static_cast<unsigned>(_threads.size()); }

  // The number of workers for `wanted` (0: one per usable processor), never
  // more than usableProcessors().
  static unsigned threadsFor(unsigned wanted);

  // The processors this process may run on: its affinity mask, so a process
  // pinned with taskset counts only its own; at least 1.
  static unsigned usableProcessors();

 private:
  friend class CTaskGroup;
  struct STask {
    CTaskGroup* group;
    std::function<void()> run;
  };

  void _work();
  // Takes the first queued task of `group` (any group when null). Called
  // with _mutex held.
  bool _take(CTaskGroup* group, STask* out);
  static void _finish(STask& task);

  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<STask> _queue;
  bool _stopping = false;
  std::vector<std::thread> _threads;
};

// Tasks submitted together and waited for together. A thread that waits runs
// the group's queued tasks itself, so groups may be nested (a task may wait
// for a group of its own) without running out of workers.
class CTaskGroup {
 public:
  explicit CTaskGroup(CWorkerPool& pool) : _pool(pool) {}
  // Waits for the tasks still queued or running.
  ~CTaskGroup() { wait(); }
  CTaskGroup(const CTaskGroup&) = delete;
  CTaskGroup& operator=(const CTaskGroup&) = delete;

  // Queues `task`; it must not throw. May throw std::bad_alloc (nothing is
  // queued then).
  void submit(std::function<void()> task);

  // Returns once every submitted task has returned.
  void wait();

 private:
  friend class CWorkerPool;
  CWorkerPool& _pool;
  size_t _pending = 0;  // queued or running; under the pool's mutex
  std::condition_variable _idle;
};

}  // namespace ExpApply
