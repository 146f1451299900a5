#include "RawInflate.h"

#include <isa-l/igzip_lib.h>

#include <limits>
#include <new>

namespace Launcher {

namespace {

constexpr size_t kMaxCall = std::numeric_limits<uint32_t>::max();

}  // namespace

CRawInflate::CRawInflate() : _state(new (std::nothrow) inflate_state) {
  if (_state == nullptr) return;
  isal_inflate_init(_state.get());
  _state->crc_flag = ISAL_DEFLATE;  // raw data, no checksum kept (the caller keeps the CRC-32)
  _state->hist_bits = 0;            // the full 32 KiB window
}

CRawInflate::~CRawInflate() = default;

void CRawInflate::setInput(const void* data, size_t size) {
  if (_state == nullptr) return;
  _held = static_cast<const unsigned char*>(data);
  _heldSize = size;
  _state->next_in = nullptr;
  _state->avail_in = 0;
  _topUp();
}

void CRawInflate::_topUp() {
  if (_state->avail_in > 0 || _heldSize == 0) return;
  const size_t take = _heldSize < kMaxCall ? _heldSize : kMaxCall;
  // isal_inflate only reads its input; the field is not const in its header
  _state->next_in = const_cast<unsigned char*>(_held);
  _state->avail_in = static_cast<uint32_t>(take);
  _held += take;
  _heldSize -= take;
}

size_t CRawInflate::inputLeft() const {
  if (_state == nullptr) return 0;
  size_t left = _state->avail_in + _heldSize;
  // The decoder reads ahead up to 8 bytes into its bit buffer; after the end
  // the whole bytes there follow the stream.
  if (_last == EStep::END && _state->read_in_length > 0)
    left += static_cast<size_t>(_state->read_in_length) / 8;
  return left;
}

CRawInflate::EStep CRawInflate::inflate(void* out, size_t size, size_t& produced) {
  produced = 0;
  if (_state == nullptr) return EStep::CORRUPT;
  if (_last == EStep::END || _last == EStep::CORRUPT) return _last;
  _topUp();
  const uint32_t room = static_cast<uint32_t>(size < kMaxCall ? size : kMaxCall);
  if (room == 0) return EStep::NEED_INPUT;  // no room: nothing can be done
  const uint32_t inBefore = _state->avail_in;
  _state->next_out = static_cast<uint8_t*>(out);
  _state->avail_out = room;
  const int ret = isal_inflate(_state.get());
  if (ret != ISAL_DECOMP_OK) {
    // ISAL_INVALID_BLOCK, _SYMBOL or _LOOKBACK for raw data; whatever was
    // decoded before the damage is not handed on, as with zlib's Z_DATA_ERROR
    _last = EStep::CORRUPT;
    return _last;
  }
  produced = room - _state->avail_out;
  if (_state->block_state == ISAL_BLOCK_FINISH) {
    _last = EStep::END;
  } else if (produced > 0 || _state->avail_in != inBefore) {
    _last = EStep::PROGRESS;
  } else {
    // With input and room left and nothing done the decoder is stuck: ending
    // here keeps a caller's loop from spinning.
    _last = inputLeft() > 0 ? EStep::CORRUPT : EStep::NEED_INPUT;
  }
  return _last;
}

}  // namespace Launcher
