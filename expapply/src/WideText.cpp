/*
 * Converts a NUL-terminated wide text one code unit at a time, returning false at the length limit
 * or at a value appendUtf8 refuses.
 */
#include "WideText.h"

#include <cstdint>

#include "Utf8.h"

namespace ExpApply {

static_assert(sizeof(wchar_t) == 4, "wide paths are UTF-32");

bool wideToUtf8(const wchar_t* text, std::string* out, size_t maxChars) {
  out->clear();
  for (size_t i = 0; text[i] != 0; ++i) {
    if (i >= maxChars || !_Util::appendUtf8(*out, static_cast<uint32_t>(text[i]))) return false;
  }
  return true;
}

}  // namespace ExpApply
