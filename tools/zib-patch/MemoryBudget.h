// The memory the patch builder's workers may hold at once: each takes what a
// step needs before it starts and gives it back after, waiting while others
// hold too much. A step needing more than the whole budget runs alone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ZibPatch {

class CMemoryBudget {
 public:
  explicit CMemoryBudget(uint64_t limit) : _limit(limit) {}

  uint64_t limit() const { return _limit; }

  // Blocks until `bytes` (at most the whole budget) fit beside what others
  // hold; returns what was taken, for release().
  uint64_t take(uint64_t bytes) {
    if (bytes > _limit) bytes = _limit;
    std::unique_lock<std::mutex> lock(_mutex);
    _freed.wait(lock, [&] { return _held + bytes <= _limit; });
    _held += bytes;
    return bytes;
  }
  void release(uint64_t bytes) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _held -= bytes;
    }
    _freed.notify_all();
  }

 private:
  const uint64_t _limit;
  uint64_t _held = 0;
  std::mutex _mutex;
  std::condition_variable _freed;
};

// Holds a share of a budget for one scope.
class CMemoryShare {
 public:
  CMemoryShare(CMemoryBudget& budget, uint64_t bytes)
      : _budget(budget), _bytes(budget.take(bytes)) {}
  ~CMemoryShare() { _budget.release(_bytes); }
  CMemoryShare(const CMemoryShare&) = delete;
  CMemoryShare& operator=(const CMemoryShare&) = delete;

 private:
  CMemoryBudget& _budget;
  const uint64_t _bytes;
};

}  // namespace ZibPatch
