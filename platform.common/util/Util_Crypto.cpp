#include "Util_Crypto.h"

#include <openssl/evp.h>

#include <climits>

#include "Logger.h"

namespace _Util {

std::string encodeBase64(const uint8_t* bytes, size_t length) {
  if (bytes == nullptr || length == 0 || length > static_cast<size_t>(INT_MAX / 4 * 3)) {
    return std::string();
  }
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

}  // namespace _Util
