#include "CancelObj.h"

namespace _Util {

void CCancelObj::Pool::cancelAll() {
  forEach([](CCancelObj* item) { item->cancel(); });
}

CCancelObj::CCancelObj(Pool* pool) : _pool(pool) {
  if (_pool != nullptr) _pool->push(this);
}

CCancelObj::~CCancelObj() {
  if (_pool != nullptr) _pool->pop(this);
}

void CCancelObj::cancel() {
  _canceled.store(true);
  OnCancel();
}

}  // namespace _Util
