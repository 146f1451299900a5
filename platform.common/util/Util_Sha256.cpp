/*
 * Computes SHA-256 digests through an OpenSSL EVP context kept behind a private struct, and
 * converts digests to and from hexadecimal text. The constructor creates and initialises the
 * context; update feeds bytes and finish reads the digest. Any failing step sets _ok to false for
 * good, so later updates do nothing and finish returns an all-zero digest. sha256 hashes one
 * buffer in a single pass.
 */
#include "Util_Sha256.h"

#include <openssl/evp.h>

namespace _Util {

struct CSha256::SCtx {
  EVP_MD_CTX* md = nullptr;
  ~SCtx() { EVP_MD_CTX_free(md); }
};

CSha256::CSha256() : _ctx(new SCtx) {
  _ctx->md = EVP_MD_CTX_new();
  // _ok is false when the context could not be allocated or initialised; update and finish both
  // check it first.
  _ok = _ctx->md != nullptr && EVP_DigestInit_ex(_ctx->md, EVP_sha256(), nullptr) == 1;
}

CSha256::~CSha256() = default;

void CSha256::update(const void* data, size_t size) {
  if (_ok && size > 0) _ok = EVP_DigestUpdate(_ctx->md, data, size) == 1;
}

Sha256Digest CSha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  // Finalising must write exactly 32 bytes. Anything else, or an earlier failure, zeroes the
  // digest.
  if (!_ok || EVP_DigestFinal_ex(_ctx->md, out.data(), &len) != 1 || len != out.size()) {
    _ok = false;
    out.fill(0);
  }
  return out;
}

Sha256Digest sha256(const void* data, size_t size) {
  CSha256 h;
  h.update(data, size);
  return h.finish();
}

std::string toHex(const Sha256Digest& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (uint8_t b : digest) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

namespace {
int _nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool parseSha256Hex(const std::string& text, Sha256Digest* out) {
  if (text.size() != out->size() * 2) return false;
  Sha256Digest d{};
  for (size_t i = 0; i < d.size(); ++i) {
    const int hi = _nibble(text[2 * i]);
    const int lo = _nibble(text[2 * i + 1]);
    // A bad digit anywhere returns false with *out unchanged, because d is copied out only after
    // every pair has parsed.
    if (hi < 0 || lo < 0) return false;
    d[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  *out = d;
  return true;
}

}  // namespace _Util
