// Little-endian byte writer and bounded reader for the library's file formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ByteOrder.h"
#include "Sha256.h"

namespace ExpApply {

// Appends values to a buffer; text is a u16 length followed by the bytes.
class CByteWriter {
 public:
  explicit CByteWriter(std::vector<uint8_t>* out) : _out(out) {}
  void u8(uint8_t v) { _out->push_back(v); }
  void u16(uint16_t v) { le(v, 2); }
  void u32(uint32_t v) { le(v, 4); }
  void u64(uint64_t v) { le(v, 8); }
  void bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    _out->insert(_out->end(), b, b + n);
  }
  void text(const std::string& s) {
    u16(static_cast<uint16_t>(s.size()));
    bytes(s.data(), s.size());
  }

 private:
  void le(uint64_t v, int n) { _Util::appendLittleEndian(*_out, v, static_cast<size_t>(n)); }
  std::vector<uint8_t>* _out;
};

// Bounded little-endian reader: any read past the end sets `failed` and
// yields zeros, so a truncated manifest is caught once at the end of an entry.
class CByteReader {
 public:
  CByteReader(const uint8_t* p, size_t n) : _p(p), _n(n) {}
  bool failed() const { return _failed; }
  bool atEnd() const { return _pos == _n; }
  size_t remaining() const { return _n - _pos; }
  uint64_t le(int n) {
    if (!take(static_cast<size_t>(n))) return 0;
    return _Util::loadLittleEndian(_p + _pos - n, static_cast<size_t>(n));
  }
  uint8_t u8() { return static_cast<uint8_t>(le(1)); }
  uint16_t u16() { return static_cast<uint16_t>(le(2)); }
  uint32_t u32() { return static_cast<uint32_t>(le(4)); }
  uint64_t u64() { return le(8); }
  void digest(Digest* d) {
    if (take(d->size())) std::memcpy(d->data(), _p + _pos - d->size(), d->size());
  }
  void text(std::string* s) {
    size_t n = u16();
    if (take(n)) s->assign(reinterpret_cast<const char*>(_p + _pos - n), n);
  }

 private:
  bool take(size_t n) {
    if (_failed || n > _n - _pos) {
      _failed = true;
      return false;
    }
    _pos += n;
    return true;
  }
  const uint8_t* _p;
  size_t _n;
  size_t _pos = 0;
  bool _failed = false;
};

}  // namespace ExpApply
