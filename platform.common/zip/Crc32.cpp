#include "Crc32.h"

#include <isa-l/crc.h>

namespace Launcher {

uint32_t crc32Update(uint32_t crc, const void* data, size_t size) {
  if (size == 0) return crc;
  // crc32_gzip_refl inverts before and after, as zlib's crc32 does, so a
  // value continues across calls unchanged.
  return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), size);
}

}  // namespace Launcher
