#pragma once
// Cooperative cancellation: an object that can be told to stop, and a pool
// that tells every object registered with it at once.

#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_set>

namespace _Util {

// A thread-safe registry of pointers it does not own.
template <typename T>
class TInstancePool {
 public:
  void push(T* item) {
    std::lock_guard<std::mutex> lock(_mutex);
    _items.insert(item);
  }
  void pop(T* item) {
    std::lock_guard<std::mutex> lock(_mutex);
    _items.erase(item);
  }
  // Holds the lock for the whole walk: `visit` must not push or pop here.
  void forEach(const std::function<void(T*)>& visit) {
    std::lock_guard<std::mutex> lock(_mutex);
    for (T* item : _items) visit(item);
  }

 private:
  std::mutex _mutex;
  std::unordered_set<T*> _items;
};

class CCancelObj {
 public:
  class Pool : public TInstancePool<CCancelObj> {
   public:
    // Sets every registered object's flag and calls its OnCancel, under the
    // pool's lock. Objects stay registered.
    virtual void cancelAll();
  };

  // Registers with `pool` (may be null) until destruction.
  explicit CCancelObj(Pool* pool = nullptr);
  CCancelObj(const CCancelObj&) = delete;
  CCancelObj& operator=(const CCancelObj&) = delete;
  virtual ~CCancelObj();

  // Interrupts the subclass's own work. Runs with the pool's lock held when
  // called through cancelAll.
  virtual void OnCancel() = 0;

  void cancel();
  bool isCanceled() const { return _canceled.load(); }

 protected:
  // Leaves the pool now (idempotent). A subclass whose destructor runs while
  // another thread may call cancelAll calls it first, so that no cancellation
  // reaches the object while it is being torn down.
  void _leavePool();
  // Joins `pool` (null: none) when not in a pool yet. A subclass that must be
  // fully built before a cancellation may reach it passes no pool to the
  // constructor and calls this at the end of its own constructor.
  void _joinPool(Pool* pool);

 private:
  Pool* _pool;
  std::atomic<bool> _canceled{false};
};

}  // namespace _Util
