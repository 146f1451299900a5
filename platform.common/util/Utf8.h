#pragma once
// UTF-8 encoding and decoding of single code points: the one codec behind the
// wide/narrow conversions, the patch library's wide paths and the property
// list reader. Header only, so the patch library carries it too.

#include <cstddef>
#include <cstdint>
#include <string>

namespace _Util {

// Whether `cp` is a Unicode scalar value (not a surrogate, at most U+10FFFF).
inline bool isScalarValue(uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// Appends the UTF-8 form of `cp`; false (nothing appended) when it is not a
// scalar value.
inline bool appendUtf8(std::string& out, uint32_t cp) {
  if (!isScalarValue(cp)) return false;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return true;
}

// Decodes the sequence at `in[i]` into `cp` and moves `i` past it; false
// (`i` unchanged) for a truncated or malformed sequence, an overlong form, a
// surrogate or a value above U+10FFFF.
inline bool decodeUtf8(const std::string& in, size_t& i, uint32_t& cp) {
  if (i >= in.size()) return false;
  const auto lead = static_cast<unsigned char>(in[i]);
  size_t extra;
  uint32_t value;
  uint32_t minimum;
  if (lead < 0x80) {
    cp = lead;
    ++i;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, value = lead & 0x07, minimum = 0x10000;
  } else {
    return false;
  }
  if (in.size() - i <= extra) return false;
  for (size_t k = 1; k <= extra; ++k) {
    const auto c = static_cast<unsigned char>(in[i + k]);
    if ((c & 0xC0) != 0x80) return false;
    value = (value << 6) | (c & 0x3F);
  }
  if (value < minimum || !isScalarValue(value)) return false;
  cp = value;
  i += extra + 1;
  return true;
}

}  // namespace _Util
