#include "Sha256.h"

#include <openssl/evp.h>

namespace ExpApply {

struct CSha256::SCtx {
  EVP_MD_CTX* md = nullptr;
  ~SCtx() { EVP_MD_CTX_free(md); }
};

CSha256::CSha256() : _ctx(new SCtx) {
  _ctx->md = EVP_MD_CTX_new();
  _ok = _ctx->md != nullptr && EVP_DigestInit_ex(_ctx->md, EVP_sha256(), nullptr) == 1;
}

CSha256::~CSha256() = default;

void CSha256::update(const void* data, size_t size) {
  if (_ok && size > 0) _ok = EVP_DigestUpdate(_ctx->md, data, size) == 1;
}

Digest CSha256::finish() {
  Digest out{};
  unsigned int len = 0;
  if (!_ok || EVP_DigestFinal_ex(_ctx->md, out.data(), &len) != 1 || len != out.size()) {
    _ok = false;
    out.fill(0);
  }
  return out;
}

Digest sha256(const void* data, size_t size) {
  CSha256 h;
  h.update(data, size);
  return h.finish();
}

}  // namespace ExpApply
