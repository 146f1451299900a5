// The outcome of each job of a phase whose jobs may wait for jobs started
// before them (a new file decoded against another new file of the patch).
#pragma once

#include <climits>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace ExpApply {

class CJobOutcomes {
 public:
  explicit CJobOutcomes(size_t count) : _codes(count, kPending) {}

  // Job `i` has returned `code`.
  void finish(size_t i, int code) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _codes[i] = code;
    }
    _done.notify_all();
  }

  // Waits until job `i` has returned and gives its code. The job must have
  // been started (or be sure to start without waiting for the caller):
  // jobs started in index order that only wait for lower indexes always end.
  int waitFor(size_t i) {
    std::unique_lock<std::mutex> lock(_mutex);
    _done.wait(lock, [&]() { return _codes[i] != kPending; });
    return _codes[i];
  }

 private:
  static constexpr int kPending = INT_MIN;
  std::mutex _mutex;
  std::condition_variable _done;
  std::vector<int> _codes;
};

}  // namespace ExpApply
