// Reads one blob of a patch front to back in pieces of the sizes the decoder
// asks for, through one buffer of the channel's read size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "PatchStream.h"

namespace ExpApply {

class CBlobReader {
 public:
  // The blob is `size` bytes at `base` in `stream`, which must outlive the reader.
  CBlobReader(const CPatchStream& stream, uint64_t base, uint64_t size, size_t bufferSize)
      : _stream(stream), _base(base), _size(size), _buf(bufferSize) {}

  // The first `n` bytes, without taking them. Returns 0,
  // EXAPATCH_CORRUPT_PATCH_FILE when the blob is shorter, or
  // EXAPATCH_READ_FAILED. `*out` stays valid until the next call.
  [[nodiscard]] int peek(size_t n, const uint8_t** out) { return _fill(n, out); }

  // The next `n` bytes, taken. Codes as peek().
  [[nodiscard]] int take(size_t n, const uint8_t** out);

  // Every byte of the blob was taken.
  bool atEnd() const { return _pos - (_end - _start) == _size; }

 private:
  // makes `n` bytes available at _buf[_start]
  int _fill(size_t n, const uint8_t** out);

  const CPatchStream& _stream;
  uint64_t _base, _size;
  uint64_t _pos = 0;  // bytes of the blob read into the buffer so far
  std::vector<uint8_t> _buf;
  size_t _start = 0, _end = 0;
};

}  // namespace ExpApply
