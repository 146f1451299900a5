#pragma once
// Little-endian numbers in byte buffers: the one codec for every file format
// the launcher and its tools read or write (ZIP records, the patch format,
// the download cache file). Header only, so the patch library carries it too.

#include <cstddef>
#include <cstdint>

namespace _Util {

// The `size`-byte (at most 8) little-endian number at `bytes`.
inline uint64_t loadLittleEndian(const void* bytes, size_t size) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint64_t value = 0;
  for (size_t i = size; i > 0; --i) value = value << 8 | p[i - 1];
  return value;
}
inline uint16_t loadLe16(const void* bytes) {
  return static_cast<uint16_t>(loadLittleEndian(bytes, 2));
}
inline uint32_t loadLe32(const void* bytes) {
  return static_cast<uint32_t>(loadLittleEndian(bytes, 4));
}
inline uint64_t loadLe64(const void* bytes) { return loadLittleEndian(bytes, 8); }

// Writes the low `size` (at most 8) bytes of `value` at `bytes`, lowest first.
inline void storeLittleEndian(void* bytes, uint64_t value, size_t size) {
  auto* p = static_cast<uint8_t*>(bytes);
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Appends the low `size` bytes of `value`, lowest first, to a byte container
// (std::string, std::vector of a byte type).
template <typename Buffer>
void appendLittleEndian(Buffer& out, uint64_t value, size_t size) {
  using Byte = typename Buffer::value_type;
  for (size_t i = 0; i < size; ++i) out.push_back(static_cast<Byte>(value >> (8 * i)));
}

}  // namespace _Util
