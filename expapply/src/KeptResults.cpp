/*
 * Keeps decoded content per entry under one mutex. expect() counts users, offer() stores content
 * within the byte budget, and settle() releases waiters without content. take() waits for content
 * or settlement, then erases the entry once its last user has taken it, returning its bytes to the
 * budget.
 */
#include "KeptResults.h"

namespace ExpApply {

void CKeptResults::expect(size_t entry) {
  std::lock_guard<std::mutex> lock(_mutex);
  ++_kept[entry].users;
}

void CKeptResults::_drop(std::map<size_t, SKept>::iterator it) {
  if (it->second.content) _held -= it->second.content->size();
  _kept.erase(it);
}

void CKeptResults::offer(size_t entry, TKeptContent content) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _kept.find(entry);
    if (it == _kept.end() || it->second.settled || it->second.content || !content) return;
    const uint64_t size = content->size();
    // Written so the test cannot overflow: with budget 100, held 70 and size 40, 70 > 60 and the
    // content is refused.
    if (size > _budget || _held > _budget - size) return;  // read from its file instead
    _held += size;
    it->second.content = std::move(content);
  }
  _changed.notify_all();
}

void CKeptResults::settle(size_t entry) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _kept.find(entry);
    if (it == _kept.end()) return;
    it->second.settled = true;
  }
  _changed.notify_all();
}

TKeptContent CKeptResults::take(size_t entry) {
  std::unique_lock<std::mutex> lock(_mutex);
  auto it = _kept.find(entry);
  if (it == _kept.end()) return nullptr;
  // The reference survives the wait because map nodes do not move, and only the take that drops
  // users to zero erases the node.
  SKept& kept = it->second;  // stays in place until its last use is taken
  _changed.wait(lock, [&]() { return kept.settled || kept.content != nullptr; });
  TKeptContent content = kept.content;
  if (content != nullptr && !kept.served) {
    kept.served = true;
    _served.push_back(entry);
  }
  if (--kept.users == 0) _drop(it);
  return content;
}

std::vector<size_t> CKeptResults::served() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _served;
}

}  // namespace ExpApply
