// Runs independent jobs on worker threads while the calling thread relays
// progress to the caller's callback and turns its cancel answer into a stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "expapply.h"

namespace ExpApply {

// Work accounting shared by the jobs of one run. Thread-safe.
class CProgress {
 public:
  CProgress(ExaPatchCallback callback, uint64_t userData, uint64_t interval)
      : _callback(callback), _userData(userData), _interval(interval ? interval : 1) {}

  void setTotal(uint64_t total) { _total = total; }
  // Counts work done by a job. When the work crosses an interval mark the job
  // waits until the relaying thread has sent a message that covers it, so
  // long files report regularly however the threads are scheduled.
  void add(uint64_t bytes);
  bool stopping() const { return _stop.load(std::memory_order_relaxed); }
  bool cancelled() const { return _cancelled; }

  // Sends one progress message from the calling thread; a cancel answer sets
  // the stop flag and returns false.
  bool report(uint32_t phase);

  // Runs job(0..count-1) on up to `threads` workers. A job returns 0 or an
  // EXAPATCH_* code and should return soon after stopping() turns true.
  // Returns EXAPATCH_USER_CANCEL after a cancel, else the first failure, else 0.
  int run(size_t count, unsigned threads, uint32_t phase, const std::function<int(size_t)>& job);

 private:
  ExaPatchCallback _callback;
  uint64_t _userData;
  uint64_t _interval;
  uint64_t _total = 0;
  std::atomic<uint64_t> _done{0};
  std::atomic<bool> _stop{false};
  bool _cancelled = false;
  uint64_t _lastReported = 0;  // written under _mutex
  bool _relaying = false;      // a run() thread is relaying messages
  std::mutex _mutex;
  std::condition_variable _wake;      // jobs -> relaying thread
  std::condition_variable _reported;  // relaying thread -> jobs
};

}  // namespace ExpApply
