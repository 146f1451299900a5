/*
 * Each object is registered with at most one pool, and cancel() sets its atomic flag. cancelAll()
 * reaches every object still registered.
 */
#include "CancelObj.h"

namespace _Util {

void CCancelObj::Pool::cancelAll() {
  forEach([](CCancelObj* item) { item->cancel(); });
}

CCancelObj::CCancelObj(Pool* pool) : _pool(pool) {
  if (_pool != nullptr) _pool->push(this);
}

CCancelObj::~CCancelObj() { _leavePool(); }

void CCancelObj::_joinPool(Pool* pool) {
  if (_pool != nullptr || pool == nullptr) return;
  _pool = pool;
  _pool->push(this);
}

void CCancelObj::_leavePool() {
  // The pool is cleared after pop, so later calls find none and do nothing.
  if (_pool != nullptr) _pool->pop(this);
  _pool = nullptr;
}

void CCancelObj::cancel() {
  _canceled.store(true);
  OnCancel();
}

}  // namespace _Util
