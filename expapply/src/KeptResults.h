// The decoded content of new files that later entries of the same patch were
// compressed against, kept in memory from the moment it is checked until the
// last of those entries has taken it: a later entry then neither waits for
// the file to be written nor reads it back and hashes it again. What is not
// kept (too large, over the budget, or its entry failed) is read from the
// written file as before.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ByteBuffer.h"

namespace ExpApply {

using TKeptContent = std::shared_ptr<const CByteBuffer>;

class CKeptResults {
 public:
  // `budget`: the most bytes held at once; content beyond it is not kept.
  explicit CKeptResults(uint64_t budget) : _budget(budget) {}

  // One more later entry takes the content of entry `entry`. Every use is
  // counted before the first offer() or take().
  void expect(size_t entry);

  // Entry `entry`'s content, checked against the file list: kept while a
  // later entry still expects it (and the budget allows). Thread-safe.
  void offer(size_t entry, TKeptContent content);

  // Entry `entry` offers nothing (any more): it failed, or is done. Those
  // waiting in take() go on without it. Called once its job has returned.
  void settle(size_t entry);

  // The content of entry `entry` once offered, or null when it is not kept
  // (read the written file then). Waits while the entry's job may still offer
  // it: that job must have been started, or be sure to start without waiting
  // for the caller (jobs started in order that take only from earlier ones).
  // Each take() of an expected entry counts as its use, kept or not.
  TKeptContent take(size_t entry);

  // The entries whose content take() has handed out at least once.
  std::vector<size_t> served();

 private:
  struct SKept {
    size_t users = 0;
    bool settled = false;
    bool served = false;
    TKeptContent content;
  };
  void _drop(std::map<size_t, SKept>::iterator it);

  const uint64_t _budget;
  uint64_t _held = 0;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::map<size_t, SKept> _kept;
  std::vector<size_t> _served;
};

}  // namespace ExpApply
