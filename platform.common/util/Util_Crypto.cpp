/*
 * Base64 over OpenSSL's EVP block routines: encoding sizes its output in advance and trims the
 * routine's terminator, while decoding checks length and alphabet itself, then drops the zero
 * bytes the routine yields for "=" fill.
 */
#include "Util_Crypto.h"

#include <openssl/evp.h>

#include <climits>

#include "Logger.h"

namespace _Util {

std::string encodeBase64(const uint8_t* bytes, size_t length) {
  // Keeps the output within int, the type EVP_EncodeBlock takes and returns: INT_MAX/4*3 input
  // bytes encode to 2147483644 characters.
  if (bytes == nullptr || length == 0 || length > static_cast<size_t>(INT_MAX / 4 * 3)) {
    return std::string();
  }
  // Example: 4 bytes give 4 * ((4 + 2) / 3) = 8 characters.
  const size_t predicted = 4 * ((length + 2) / 3);
  // EVP_EncodeBlock writes a terminating NUL after the text.
  std::string text(predicted + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), bytes, static_cast<int>(length));
  if (written != static_cast<int>(predicted)) {
    Logger::debug("Whoops, encode predicted %d but we got %d", static_cast<int>(predicted),
                  written);
  }
  text.resize(predicted);
  return text;
}

std::string encodeBase64(const TDATA_VECTOR<uint8_t>& buffer) {
  if (buffer.empty()) return std::string();
  return encodeBase64(buffer.data(), buffer.size());
}

bool decodeBase64(const std::string& text, std::string* out) {
  if (text.empty()) {
    out->clear();
    return true;
  }
  if (text.size() % 4 != 0 || text.size() > static_cast<size_t>(INT_MAX)) return false;
  size_t fill = 0;
  while (fill < 2 && text[text.size() - 1 - fill] == '=') ++fill;
  for (size_t i = 0; i < text.size() - fill; ++i) {
    const char c = text[i];
    const bool inAlphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!inAlphabet) return false;
  }
  std::string bytes(text.size() / 4 * 3 + 1, '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&bytes[0]),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  // Example: "QQ==" decodes to 3 bytes with fill 2, which leaves 1.
  if (written < 0 || static_cast<size_t>(written) < fill) return false;
  // EVP_DecodeBlock decodes the fill as zero bytes
  bytes.resize(static_cast<size_t>(written) - fill);
  *out = bytes;
  return true;
}

}  // namespace _Util
