/*
 * Ed25519 keys, signing and verification through OpenSSL's EVP interface. A private key lives
 * behind a pointer to SKey, which frees its EVP_PKEY; a key that failed or was moved from holds
 * none, and its members then answer empty. Verification builds a temporary public key from the raw
 * bytes on each call. Signing and verifying use the one-shot digest calls, and small holders free
 * the digest context and the memory BIO on every return path.
 */
#include "Util_Ed25519.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace _Util {

namespace {

struct SMdCtx {
  // May be null; every user checks ctx before calling into it.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~SMdCtx() { EVP_MD_CTX_free(ctx); }
};

struct SBio {
  BIO* bio;
  explicit SBio(BIO* b) : bio(b) {}
  ~SBio() { BIO_free(bio); }
};

}  // namespace

struct CEd25519PrivateKey::SKey {
  EVP_PKEY* pkey = nullptr;
  ~SKey() { EVP_PKEY_free(pkey); }
};

bool verifyEd25519(const std::string& publicKey, const void* message, size_t size,
                   const std::string& signature) {
  // The length checks come first, so building the raw key never reads past the string.
  if (publicKey.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize)
    return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
      publicKey.size());
  if (pkey == nullptr) return false;
  SMdCtx md;
  // Init gets no digest type because Ed25519 takes the whole message in one call.
  const bool ok =
      md.ctx != nullptr && EVP_DigestVerifyInit(md.ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
      EVP_DigestVerify(md.ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), static_cast<const unsigned char*>(message), size) == 1;
  // Nothing owns pkey, so it is freed here after both outcomes.
  EVP_PKEY_free(pkey);
  return ok;
}

// Defined here, where SKey is complete, so the unique_ptr can destroy it.
CEd25519PrivateKey::CEd25519PrivateKey() = default;
CEd25519PrivateKey::~CEd25519PrivateKey() = default;
CEd25519PrivateKey::CEd25519PrivateKey(CEd25519PrivateKey&&) noexcept = default;
CEd25519PrivateKey& CEd25519PrivateKey::operator=(CEd25519PrivateKey&&) noexcept = default;

CEd25519PrivateKey CEd25519PrivateKey::generate() {
  CEd25519PrivateKey key;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* pkey = nullptr;
  // On failure the key stays empty; ctx is freed on every path.
  if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &pkey) == 1) {
    key._key.reset(new SKey);
    key._key->pkey = pkey;
  }
  EVP_PKEY_CTX_free(ctx);
  return key;
}

CEd25519PrivateKey CEd25519PrivateKey::fromPem(const std::string& pem) {
  CEd25519PrivateKey key;
  // The buffer length is passed as int.
  SBio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (in.bio == nullptr) return key;
  // No password callback is given.
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(in.bio, nullptr, nullptr, nullptr);
  if (pkey == nullptr) return key;
  // A valid key of another type is freed and refused.
  if (EVP_PKEY_id(pkey) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(pkey);
    return key;
  }
  key._key.reset(new SKey);
  key._key->pkey = pkey;
  return key;
}

std::string CEd25519PrivateKey::toPem() const {
  if (!_key) return std::string();
  SBio out(BIO_new(BIO_s_mem()));
  if (out.bio == nullptr ||
      PEM_write_bio_PrivateKey(out.bio, _key->pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::string();
  char* data = nullptr;
  // data points into the BIO's own buffer and is copied before SBio frees it.
  const long size = BIO_get_mem_data(out.bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

std::string CEd25519PrivateKey::publicKey() const {
  if (!_key) return std::string();
  std::string raw(kEd25519PublicKeySize, '\0');
  size_t size = raw.size();
  // size goes in as the buffer's capacity and comes back as the bytes written; anything other than
  // 32 is treated as failure.
  if (EVP_PKEY_get_raw_public_key(_key->pkey, reinterpret_cast<unsigned char*>(&raw[0]), &size) !=
          1 ||
      size != kEd25519PublicKeySize)
    return std::string();
  return raw;
}

std::string CEd25519PrivateKey::sign(const void* message, size_t size) const {
  if (!_key) return std::string();
  SMdCtx md;
  std::string signature(kEd25519SignatureSize, '\0');
  size_t length = signature.size();
  // length comes back as the number of bytes written; anything other than 64 is treated as
  // failure.
  if (md.ctx == nullptr || EVP_DigestSignInit(md.ctx, nullptr, nullptr, nullptr, _key->pkey) != 1 ||
      EVP_DigestSign(md.ctx, reinterpret_cast<unsigned char*>(&signature[0]), &length,
                     static_cast<const unsigned char*>(message), size) != 1 ||
      length != kEd25519SignatureSize)
    return std::string();
  return signature;
}

}  // namespace _Util
