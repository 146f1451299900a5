#pragma once
// The CRC-32 of ZIP entries (reflected IEEE polynomial, the value zlib's crc32
// gives), computed with ISA-L's folding code: zlib's table-driven crc32 took
// about 7% of one core while a package was unpacked. Values chain as zlib's
// do, so zlib's crc32_combine accepts them.

#include <cstddef>
#include <cstdint>

namespace Launcher {

// The CRC-32 of no bytes: where every running CRC starts.
constexpr uint32_t kCrc32Initial = 0;

// The CRC-32 of the bytes behind `crc` followed by the `size` bytes at
// `data` (`data` may be null when `size` is 0). Thread-safe.
uint32_t crc32Update(uint32_t crc, const void* data, size_t size);

}  // namespace Launcher
