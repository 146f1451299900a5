// UTF-32 (wchar_t) paths to UTF-8.
#pragma once

#include <string>

namespace ExpApply {

// Converts a NUL-terminated UTF-32 text. Returns false for a surrogate, a
// value above U+10FFFF or a text longer than `maxChars`.
[[nodiscard]] bool wideToUtf8(const wchar_t* text, std::string* out, size_t maxChars = 65536);

}  // namespace ExpApply
