#include "JobRunner.h"

#include <chrono>
#include <thread>
#include <vector>

namespace ExpApply {

void CProgress::add(uint64_t bytes) {
  uint64_t before = _done.fetch_add(bytes, std::memory_order_relaxed);
  uint64_t after = before + bytes;
  if (after / _interval == before / _interval) return;
  std::unique_lock<std::mutex> lock(_mutex);
  if (!_relaying) return;
  _wake.notify_one();
  _reported.wait(lock, [&]() { return _lastReported >= after || _stop || !_relaying; });
}

bool CProgress::report(uint32_t phase) {
  uint64_t done = _done.load(std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _lastReported = done;
  }
  if (_callback == nullptr) return true;
  ExaPatchProgress msg;
  msg.phase = phase;
  if (phase == EXAPATCH_PHASE_DONE) {
    msg.fraction = 32768;
  } else {
    uint64_t total = _total ? _total : 1;
    if (done > total) done = total;
    // keep short of 32768 until everything is committed
    msg.fraction = static_cast<uint32_t>((static_cast<unsigned __int128>(done) * 32767) / total);
  }
  if (_callback(EXAPATCH_MSG_PROGRESS, &msg, _userData) == EXAPATCH_ANSWER_CANCEL) {
    std::lock_guard<std::mutex> lock(_mutex);
    _cancelled = true;
    _stop = true;
    return false;
  }
  return true;
}

int CProgress::run(size_t count, unsigned threads, uint32_t phase,
                   const std::function<int(size_t)>& job) {
  if (_stop) return _cancelled ? EXAPATCH_USER_CANCEL : EXAPATCH_INTERNAL_ERROR;
  if (count == 0) return EXAPATCH_SUCCESS;
  if (threads == 0) threads = 1;
  if (threads > count) threads = static_cast<unsigned>(count);

  std::atomic<size_t> next{0};
  std::atomic<int> failure{0};
  std::atomic<unsigned> finished{0};
  auto worker = [&]() {
    for (;;) {
      if (_stop) break;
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
      if (rc != EXAPATCH_SUCCESS && !(rc == EXAPATCH_USER_CANCEL && _stop)) {
        int none = 0;
        failure.compare_exchange_strong(none, rc);
        _stop = true;
      }
    }
    {
      std::lock_guard<std::mutex> lock(_mutex);
      finished.fetch_add(1);
    }
    _wake.notify_one();
  };

  {
    std::lock_guard<std::mutex> lock(_mutex);
    _relaying = true;
  }
  std::vector<std::thread> pool;
  try {
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _stop = true;
      _relaying = false;
    }
    _reported.notify_all();
    for (std::thread& t : pool) t.join();
    return EXAPATCH_MULTITHREADING_ERROR;
  }

  {
    std::unique_lock<std::mutex> lock(_mutex);
    while (finished.load() < pool.size()) {
      _wake.wait_for(lock, std::chrono::milliseconds(200));
      uint64_t done = _done.load(std::memory_order_relaxed);
      if (!_stop && done / _interval != _lastReported / _interval) {
        lock.unlock();
        report(phase);
        lock.lock();
      }
      _reported.notify_all();
    }
    _relaying = false;
  }
  _reported.notify_all();
  for (std::thread& t : pool) t.join();
  if (_cancelled) return EXAPATCH_USER_CANCEL;
  return failure.load();
}

}  // namespace ExpApply
