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

uint64_t pieceCount(uint64_t size) { return (size + kPieceSize - 1) / kPieceSize; }

Digest pieceDigest(const uint8_t* data, uint64_t size, uint64_t piece) {
  uint64_t start = piece * kPieceSize;
  uint64_t n = size - start < kPieceSize ? size - start : kPieceSize;
  return sha256(data + start, static_cast<size_t>(n));
}

Digest fileDigestOfPieces(const std::vector<Digest>& pieces) {
  CSha256 h;
  for (const Digest& d : pieces) h.update(d.data(), d.size());
  return h.finish();
}

Digest fileDigest(const uint8_t* data, uint64_t size) {
  std::vector<Digest> pieces(static_cast<size_t>(pieceCount(size)));
  for (uint64_t i = 0; i < pieces.size(); ++i) pieces[i] = pieceDigest(data, size, i);
  return fileDigestOfPieces(pieces);
}

}  // namespace ExpApply
