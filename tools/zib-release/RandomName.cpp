/*
 * Turns bytes from std::random_device into lower-case hex text, two characters per byte, high
 * nibble first.
 */
#include "RandomName.h"

#include <random>

namespace ZibRelease {

std::string randomHex(size_t bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::random_device device;
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    const unsigned v = device() & 0xFF;
    out += kHex[v >> 4];
    out += kHex[v & 15];
  }
  return out;
}

}  // namespace ZibRelease
