#pragma once
// Base64 (standard alphabet, "=" fill, no line breaks). Thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Util.h"

namespace _Util {

// Exactly 4 * ceil(length / 3) characters; empty for null bytes or length 0.
std::string encodeBase64(const uint8_t* bytes, size_t length);
// Empty for an empty buffer.
std::string encodeBase64(const TDATA_VECTOR<uint8_t>& buffer);

// Decodes standard base64 with "=" fill and no line breaks or spaces. False
// for any other text (wrong length, a character outside the alphabet, fill in
// the middle); `out` is then unchanged.
[[nodiscard]] bool decodeBase64(const std::string& text, std::string* out);

}  // namespace _Util
