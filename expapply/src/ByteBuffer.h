// Bytes in memory that are written before they are read: unlike a vector's,
// they are not zeroed first (for a new file or a joined base that costs as
// much as filling them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace ExpApply {

class CByteBuffer {
 public:
  // Makes room for `size` bytes of undefined value, dropping what was held.
  // False when memory runs out (the buffer is then empty).
  [[nodiscard]] bool allocate(size_t size) {
    _bytes.reset(size ? new (std::nothrow) uint8_t[size] : nullptr);
    _size = _bytes || size == 0 ? size : 0;
    return _size == size;
  }
  uint8_t* data() { return _bytes.get(); }
  const uint8_t* data() const { return _bytes.get(); }
  size_t size() const { return _size; }

 private:
  std::unique_ptr<uint8_t[]> _bytes;
  size_t _size = 0;
};

}  // namespace ExpApply
