#include "WorkerPool.h"

#include <algorithm>

namespace ExpApply {

unsigned CWorkerPool::threadsFor(unsigned wanted) {
  const unsigned cores = usableProcessors();
  return wanted == 0 ? cores : std::min(wanted, cores);
}

CWorkerPool::CWorkerPool(unsigned threads) {
  try {
    for (unsigned t = 0; t < threads; ++t) _threads.emplace_back([this]() { _work(); });
  } catch (...) {
    // fewer workers: the waiting threads run the rest
  }
}

CWorkerPool::~CWorkerPool() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _stopping = true;
  }
  _wake.notify_all();
  for (std::thread& t : _threads) t.join();
}

bool CWorkerPool::_take(CTaskGroup* group, STask* out) {
  for (auto it = _queue.begin(); it != _queue.end(); ++it) {
    if (group != nullptr && it->group != group) continue;
    *out = std::move(*it);
    _queue.erase(it);
    return true;
  }
  return false;
}

void CWorkerPool::_finish(STask& task) {
  task.run = nullptr;  // what the task holds goes before its group hears of it
  CWorkerPool& pool = task.group->_pool;
  std::lock_guard<std::mutex> lock(pool._mutex);
  if (--task.group->_pending == 0) task.group->_idle.notify_all();
}

void CWorkerPool::_work() {
  for (;;) {
    STask task;
    {
      std::unique_lock<std::mutex> lock(_mutex);
      _wake.wait(lock, [&]() { return _stopping || !_queue.empty(); });
      if (!_take(nullptr, &task)) return;  // stopping with nothing queued
    }
    task.run();
    _finish(task);
  }
}

void CTaskGroup::submit(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(_pool._mutex);
    _pool._queue.push_back({this, std::move(task)});
    ++_pending;
  }
  _pool._wake.notify_one();
  _idle.notify_all();  // a waiting thread of this group may run it itself
}

void CTaskGroup::wait() {
  std::unique_lock<std::mutex> lock(_pool._mutex);
  while (_pending > 0) {
    CWorkerPool::STask task;
    if (_pool._take(this, &task)) {
      lock.unlock();
      task.run();
      CWorkerPool::_finish(task);
      lock.lock();
    } else {
      // the rest is running on workers
      _idle.wait(lock);
    }
  }
}

}  // namespace ExpApply
