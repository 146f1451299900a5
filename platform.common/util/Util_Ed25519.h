#pragma once
// Ed25519 signatures (OpenSSL libcrypto): key pairs, their PEM files, signing
// and checking. Public keys travel as their 32 raw bytes, signatures as their
// 64 raw bytes. Thread-safe.

#include <cstddef>
#include <memory>
#include <string>

namespace _Util {

constexpr size_t kEd25519PublicKeySize = 32;
constexpr size_t kEd25519SignatureSize = 64;

// Whether `signature` (64 raw bytes) is a valid signature of `message` by the
// holder of `publicKey` (32 raw bytes). False for keys or signatures of the
// wrong length and for anything OpenSSL refuses.
[[nodiscard]] bool verifyEd25519(const std::string& publicKey, const void* message, size_t size,
                                 const std::string& signature);

// A private key. Holds nothing when generation or reading failed.
class CEd25519PrivateKey {
 public:
  CEd25519PrivateKey();
  ~CEd25519PrivateKey();
  CEd25519PrivateKey(CEd25519PrivateKey&&) noexcept;
  CEd25519PrivateKey& operator=(CEd25519PrivateKey&&) noexcept;

  // A fresh key from the system's random source.
  static CEd25519PrivateKey generate();
  // Reads a PKCS#8 PEM private key; holds nothing unless it is an Ed25519 key.
  static CEd25519PrivateKey fromPem(const std::string& pem);

  explicit operator bool() const { return _key != nullptr; }
  // The unencrypted PKCS#8 PEM text; empty without a key.
  std::string toPem() const;
  // The 32 raw bytes of the public half; empty without a key.
  std::string publicKey() const;
  // The 64 raw bytes of the signature of `message`; empty on failure.
  std::string sign(const void* message, size_t size) const;

 private:
  struct SKey;
  std::unique_ptr<SKey> _key;
};

}  // namespace _Util
