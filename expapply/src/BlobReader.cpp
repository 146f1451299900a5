/*
 * Serves a blob's bytes from a sliding window. _fill() moves the unread bytes to the buffer's
 * front, grows the buffer when a request is larger than it, and tops it up from the stream; take()
 * then steps past them.
 */
#include "BlobReader.h"

#include <algorithm>
#include <cstring>

#include "expapply.h"

namespace ExpApply {

int CBlobReader::take(size_t n, const uint8_t** out) {
  if (int rc = _fill(n, out)) return rc;
  _start += n;
  return EXAPATCH_SUCCESS;
}

int CBlobReader::_fill(size_t n, const uint8_t** out) {
  if (_end - _start < n) {
    uint64_t left = _size - _pos;
    // The request is refused when the bytes still buffered plus all the bytes the blob has left
    // fall short of it.
    if (n - (_end - _start) > left) return EXAPATCH_CORRUPT_PATCH_FILE;  // blob too short
    std::memmove(_buf.data(), _buf.data() + _start, _end - _start);
    _end -= _start;
    _start = 0;
    if (_buf.size() < n) _buf.resize(n);
    size_t want = static_cast<size_t>(std::min<uint64_t>(_buf.size() - _end, left));
    if (int rc = _stream.read(_base + _pos, _buf.data() + _end, want))
      return rc == EXAPATCH_READ_FAILED ? rc : EXAPATCH_CORRUPT_PATCH_FILE;
    _pos += want;
    _end += want;
  }
  *out = _buf.data() + _start;
  return EXAPATCH_SUCCESS;
}

}  // namespace ExpApply
