/*
 * Implements the relay's handshake: add() counts bytes atomically and, when it crosses an interval
 * mark while relaying, wakes the relaying thread and waits until a message covers its count;
 * report() records the count it sends before calling the callback.
 */
#include "ProgressRelay.h"

namespace ExpApply {

void CProgressRelay::add(uint64_t bytes) {
  uint64_t before = _done.fetch_add(bytes, std::memory_order_relaxed);
  uint64_t after = before + bytes;
  // With interval 100, going from 150 to 190 returns here; 190 to 210 crosses 200 and waits.
  if (after / _interval == before / _interval) return;
  std::unique_lock<std::mutex> lock(_mutex);
  if (!_relaying) return;
  _wake.notify_one();
  // A stop or the end of relaying also ends the wait, so no job hangs after relayUntil() returns.
  _reported.wait(lock, [&]() { return _lastReported >= after || _stop || !_relaying; });
}

void CProgressRelay::stop() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _stop = true;
  }
  _reported.notify_all();
  _wake.notify_all();
}

bool CProgressRelay::cancelled() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _cancelled;
}

void CProgressRelay::startRelaying() {
  std::lock_guard<std::mutex> lock(_mutex);
  _relaying = true;
}

void CProgressRelay::wake() {
  { std::lock_guard<std::mutex> lock(_mutex); }
  _wake.notify_all();
}

bool CProgressRelay::report(uint32_t phase) {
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
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _cancelled = true;
    }
    stop();
    return false;
  }
  return true;
}

}  // namespace ExpApply
