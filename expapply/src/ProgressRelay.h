// Work accounting of one apply and the relay of its progress to the caller's
// callback: jobs on any thread count the bytes they checked or wrote, the
// thread that called the apply turns the count into progress messages and a
// cancel answer into a stop that every job sees.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "expapply.h"

namespace ExpApply {

class CProgressRelay {
 public:
  CProgressRelay(ExaPatchCallback callback, uint64_t userData, uint64_t interval)
      : _callback(callback), _userData(userData), _interval(interval ? interval : 1) {}

  void setTotal(uint64_t total) { _total = total; }

  // Counts work done by a job (any thread). When the work crosses an interval
  // mark while a relaying thread is waiting in relayUntil(), the job waits
  // until that thread has sent a message that covers it, so long files report
  // regularly however the threads are scheduled.
  void add(uint64_t bytes);

  // Set once the caller cancelled or a job failed: jobs return soon after.
  bool stopping() const { return _stop.load(std::memory_order_relaxed); }
  void stop();
  bool cancelled() const;

  // Sends one progress message from the calling thread (the apply's own);
  // a cancel answer stops the run and returns false.
  [[nodiscard]] bool report(uint32_t phase);

  // From now on a job that crosses an interval mark waits for the message
  // that covers it; call relayUntil() next, on this thread.
  void startRelaying();

  // Relays messages of `phase` on the calling thread until `finished()`
  // (checked under the relay's lock) holds, then ends the relaying that
  // startRelaying() began; wake() makes it look again.
  template <typename F>
  void relayUntil(uint32_t phase, F&& finished);
  void wake();

 private:
  ExaPatchCallback _callback;
  uint64_t _userData;
  uint64_t _interval;
  uint64_t _total = 0;
  std::atomic<uint64_t> _done{0};
  std::atomic<bool> _stop{false};
  bool _cancelled = false;     // under _mutex
  uint64_t _lastReported = 0;  // under _mutex
  bool _relaying = false;      // a thread is in relayUntil(); under _mutex
  mutable std::mutex _mutex;
  std::condition_variable _wake;      // jobs -> relaying thread
  std::condition_variable _reported;  // relaying thread -> jobs
};

template <typename F>
void CProgressRelay::relayUntil(uint32_t phase, F&& finished) {
  std::unique_lock<std::mutex> lock(_mutex);
  while (!finished()) {
    _wake.wait_for(lock, std::chrono::milliseconds(200));
    uint64_t done = _done.load(std::memory_order_relaxed);
    if (!_stop && done / _interval != _lastReported / _interval) {
      lock.unlock();
      (void)report(phase);  // a cancel sets the stop flag the jobs look at
      lock.lock();
    }
    _reported.notify_all();
  }
  _relaying = false;
  lock.unlock();
  _reported.notify_all();
}

}  // namespace ExpApply
