#define ZSTD_STATIC_LINKING_ONLY
#include "DiffDecoder.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "BlobReader.h"
#include "ByteOrder.h"
#include "expapply.h"

namespace ExpApply {
namespace {

// Bytes decoded at a time from the difference stream before they are added.
constexpr size_t kChunk = 64 << 10;

// One zstd frame of a Diff blob, decoded front to back into whatever the
// caller asks for next. The frame must state its content size; a frame that
// ends before it or goes on after it is refused.
class CFrameIn {
 public:
  CFrameIn(const SDiffInput& in, uint64_t at, uint64_t size)
      : _reader(*in.stream, at, size, std::min<size_t>(in.bufferSize, 1 << 20)), _size(size) {}
  ~CFrameIn() { ZSTD_freeDStream(_d); }
  CFrameIn(const CFrameIn&) = delete;
  CFrameIn& operator=(const CFrameIn&) = delete;

  // Reads the frame header. 0, 20 or 2.
  [[nodiscard]] int open() {
    const uint8_t* head = nullptr;
    const auto headLen = static_cast<size_t>(std::min<uint64_t>(ZSTD_FRAMEHEADERSIZE_MAX, _size));
    if (int rc = _reader.peek(headLen, &head)) return rc;
    ZSTD_frameHeader fh;
    if (ZSTD_getFrameHeader(&fh, head, headLen) != 0 || fh.frameType != ZSTD_frame ||
        fh.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN)
      return EXAPATCH_CORRUPT_PATCH_FILE;
    _content = fh.frameContentSize;
    _d = ZSTD_createDStream();
    if (_d == nullptr) return EXAPATCH_OUT_OF_MEMORY;
    if (ZSTD_isError(
            ZSTD_DCtx_setParameter(_d, ZSTD_d_windowLogMax, static_cast<int>(kDiffWindowLogMax))))
      return EXAPATCH_INTERNAL_ERROR;
    return EXAPATCH_SUCCESS;
  }

  uint64_t content() const { return _content; }
  uint64_t left() const { return _content - _made; }

  // Exactly the next `n` bytes of content into `dst`. 0, 20 or 3.
  [[nodiscard]] int read(uint8_t* dst, size_t n) {
    if (n > left()) return EXAPATCH_CORRUPT_PATCH_FILE;
    ZSTD_outBuffer out{dst, n, 0};
    while (out.pos < out.size) {
      if (_ended) return EXAPATCH_CORRUPT_PATCH_FILE;
      const auto avail = static_cast<size_t>(std::min<uint64_t>(_size - _used, kChunk));
      const uint8_t* src = nullptr;
      if (avail > 0) {
        if (int rc = _reader.peek(avail, &src)) return rc;
      }
      ZSTD_inBuffer inb{src, avail, 0};
      const size_t before = out.pos;
      size_t rc = ZSTD_decompressStream(_d, &out, &inb);
      if (ZSTD_isError(rc)) return EXAPATCH_CORRUPT_PATCH_FILE;
      if (inb.pos > 0) {
        const uint8_t* taken = nullptr;
        if (int err = _reader.take(inb.pos, &taken)) return err;
        _used += inb.pos;
      }
      if (rc == 0) _ended = true;
      // no input left and nothing made: the frame is cut short
      if (avail == 0 && out.pos == before && rc != 0) return EXAPATCH_CORRUPT_PATCH_FILE;
    }
    _made += n;
    return EXAPATCH_SUCCESS;
  }

  // The next LEB128 number of the content (at most 64 bits). 0 or 20, 3.
  [[nodiscard]] int number(uint64_t* v) {
    *v = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (shift > 63) return EXAPATCH_CORRUPT_PATCH_FILE;
      if (_bufAt == _bufEnd) {
        const auto n = static_cast<size_t>(std::min<uint64_t>(left(), sizeof _buf));
        if (n == 0) return EXAPATCH_CORRUPT_PATCH_FILE;
        if (int rc = read(_buf, n)) return rc;
        _bufAt = 0;
        _bufEnd = n;
      }
      const uint8_t b = _buf[_bufAt++];
      if (shift == 63 && b > 1) return EXAPATCH_CORRUPT_PATCH_FILE;
      *v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return EXAPATCH_SUCCESS;
    }
  }

  // Whether the control content is used up (nothing buffered, nothing left).
  bool numbersDone() const { return _bufAt == _bufEnd && left() == 0; }

  // All content taken and the frame ended exactly at the blob part's end.
  [[nodiscard]] int finish() {
    if (left() != 0) return EXAPATCH_CORRUPT_PATCH_FILE;
    if (!_ended) {
      // an empty content's frame may still have its end to read
      uint8_t none = 0;
      ZSTD_outBuffer out{&none, 0, 0};
      while (!_ended) {
        const auto avail = static_cast<size_t>(std::min<uint64_t>(_size - _used, kChunk));
        if (avail == 0) return EXAPATCH_CORRUPT_PATCH_FILE;
        const uint8_t* src = nullptr;
        if (int rc = _reader.peek(avail, &src)) return rc;
        ZSTD_inBuffer inb{src, avail, 0};
        size_t rc = ZSTD_decompressStream(_d, &out, &inb);
        if (ZSTD_isError(rc) || out.pos != 0) return EXAPATCH_CORRUPT_PATCH_FILE;
        const uint8_t* taken = nullptr;
        if (int err = _reader.take(inb.pos, &taken)) return err;
        _used += inb.pos;
        if (rc == 0)
          _ended = true;
        else if (inb.pos == 0)
          return EXAPATCH_CORRUPT_PATCH_FILE;
      }
    }
    return _used == _size ? EXAPATCH_SUCCESS : EXAPATCH_CORRUPT_PATCH_FILE;
  }

 private:
  CBlobReader _reader;
  uint64_t _size;
  uint64_t _used = 0;  // blob bytes given to the decoder
  uint64_t _content = 0, _made = 0;
  bool _ended = false;
  ZSTD_DStream* _d = nullptr;
  uint8_t _buf[4096];
  size_t _bufAt = 0, _bufEnd = 0;
};

}  // namespace

int decodeDiff(const SDiffInput& in, uint8_t* out, uint64_t size,
               const std::function<void(uint64_t, uint64_t)>& produced,
               const std::function<bool()>& stopping) {
  try {
    if (in.blobSize < kDiffHeaderSize) return EXAPATCH_CORRUPT_PATCH_FILE;
    uint8_t head[kDiffHeaderSize];
    if (int rc = in.stream->read(in.blobAt, head, sizeof head))
      return rc == EXAPATCH_READ_FAILED ? rc : EXAPATCH_CORRUPT_PATCH_FILE;
    uint64_t part[3];
    uint64_t left = in.blobSize - kDiffHeaderSize;
    for (int k = 0; k < 3; ++k) {
      part[k] = _Util::loadLe64(head + 8 * k);
      if (part[k] > left) return EXAPATCH_CORRUPT_PATCH_FILE;
      left -= part[k];
    }
    if (left != 0) return EXAPATCH_CORRUPT_PATCH_FILE;
    const uint64_t at = in.blobAt + kDiffHeaderSize;
    CFrameIn control(in, at, part[0]);
    CFrameIn diff(in, at + part[0], part[1]);
    CFrameIn extra(in, at + part[0] + part[1], part[2]);
    for (CFrameIn* f : {&control, &diff, &extra})
      if (int rc = f->open()) return rc;
    // the streams together make the file: neither may promise more
    if (diff.content() > size || extra.content() > size - diff.content())
      return EXAPATCH_CORRUPT_PATCH_FILE;

    uint8_t delta[kChunk];
    uint64_t newPos = 0, oldPos = 0;
    while (newPos < size) {
      if (stopping()) return EXAPATCH_USER_CANCEL;
      uint64_t diffLen = 0, extraLen = 0, seek = 0;
      if (int rc = control.number(&seek)) return rc;
      if (int rc = control.number(&diffLen)) return rc;
      if (int rc = control.number(&extraLen)) return rc;
      if (diffLen == 0 && extraLen == 0) return EXAPATCH_CORRUPT_PATCH_FILE;
      if (diffLen > size - newPos || extraLen > size - newPos - diffLen)
        return EXAPATCH_CORRUPT_PATCH_FILE;
      // the seek is signed (zigzag); the old position may wander anywhere,
      // but every run taken from it lies inside the old file
      oldPos +=
          static_cast<uint64_t>(static_cast<int64_t>(seek >> 1) ^ -static_cast<int64_t>(seek & 1));
      if (diffLen > 0 && (oldPos > in.oldSize || diffLen > in.oldSize - oldPos))
        return EXAPATCH_CORRUPT_PATCH_FILE;
      for (uint64_t done = 0; done < diffLen;) {
        const auto n = static_cast<size_t>(std::min<uint64_t>(diffLen - done, kChunk));
        if (int rc = diff.read(delta, n)) return rc;
        const uint8_t* o = in.old + oldPos + done;
        uint8_t* d = out + newPos + done;
        for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(o[i] + delta[i]);
        done += n;
      }
      if (extraLen > 0) {
        if (int rc = extra.read(out + newPos + diffLen, static_cast<size_t>(extraLen))) return rc;
      }
      const uint64_t made = diffLen + extraLen;
      newPos += made;
      oldPos += diffLen;
      produced(made, newPos);
    }
    if (!control.numbersDone()) return EXAPATCH_CORRUPT_PATCH_FILE;
    for (CFrameIn* f : {&control, &diff, &extra})
      if (int rc = f->finish()) return rc;
    return EXAPATCH_SUCCESS;
  } catch (const std::bad_alloc&) {
    return EXAPATCH_OUT_OF_MEMORY;
  }
}

}  // namespace ExpApply
