#pragma once

// The encrypted transfer of secrets between a Secret Service and its client, the
// algorithm "dh-ietf1024-sha256-aes128-cbc-pkcs7": Diffie-Hellman in the 1024-bit
// MODP group of RFC 2409 (Second Oakley Group, generator 2), the shared secret
// (big-endian, left-padded to the 128 bytes of the prime) through HKDF-SHA256 with
// no salt and no info into a 16-byte AES-128 key, and each secret in AES-128-CBC with
// PKCS#7 padding under a 16-byte IV that travels beside it.
//
// Every failure is a "Secret Service: …" text. Key material and decrypted secrets
// live in `SecretBytes`, which wipes its buffer when it goes. All functions are safe
// to call from several threads at once (each call owns its OpenSSL handles).

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace hoshipal::proxy_auth::secret_transfer {

inline constexpr const char* kAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
inline constexpr std::size_t kGroupBytes = 128;  // the prime, and so every shared secret
inline constexpr std::size_t kKeyBytes = 16;     // AES-128
inline constexpr std::size_t kBlockBytes = 16;   // the AES block and the IV

using Bytes = std::vector<unsigned char>;
using ByteView = std::span<const unsigned char>;

// A byte buffer that is wiped when it is dropped. It never grows after construction,
// so no copy of its contents is left behind in freed memory.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { wipe(); }

  [[nodiscard]] unsigned char* data() noexcept { return bytes_.data(); }
  [[nodiscard]] const unsigned char* data() const noexcept { return bytes_.data(); }
  [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
  [[nodiscard]] ByteView view() const noexcept { return {bytes_.data(), bytes_.size()}; }
  // Drops the bytes from `size` on, wiping them first.
  void truncate(std::size_t size) noexcept;

 private:
  void wipe() noexcept;
  std::vector<unsigned char> bytes_;
};

// Our side of one key agreement: a private key in the group and its public key.
class KeyExchange {
 public:
  // A fresh random key pair.
  [[nodiscard]] static std::expected<KeyExchange, std::string> generate();
  // The key pair of a given private key (big-endian). Pins the derivation in tests.
  [[nodiscard]] static std::expected<KeyExchange, std::string> from_private_key(ByteView private_key);

  // Our public key as a big-endian unsigned integer without leading zeros: what
  // OpenSession takes as its input.
  [[nodiscard]] const Bytes& public_key() const noexcept { return public_key_; }

  // The AES-128 key shared with the peer whose public key (big-endian, any length up
  // to the prime's) is `peer_public`. A peer key outside 2 … p-2 is refused.
  [[nodiscard]] std::expected<SecretBytes, std::string> session_key(ByteView peer_public) const;

 private:
  struct KeyDeleter {
    void operator()(evp_pkey_st* key) const noexcept;
  };
  KeyExchange(std::unique_ptr<evp_pkey_st, KeyDeleter> key, Bytes public_key)
      : key_(std::move(key)), public_key_(std::move(public_key)) {}

  std::unique_ptr<evp_pkey_st, KeyDeleter> key_;
  Bytes public_key_;
};

// HKDF-SHA256 of `shared_secret` with no salt and no info, 16 bytes long.
[[nodiscard]] std::expected<SecretBytes, std::string> derive_key(ByteView shared_secret);

// The secret in `ciphertext` (AES-128-CBC under `key` and `iv`, PKCS#7 padded), with
// the padding removed. Refuses a key or IV of the wrong length, a ciphertext that is
// empty or not whole blocks, and padding that is not 1 … 16 bytes all of its length.
[[nodiscard]] std::expected<SecretBytes, std::string> decrypt(ByteView key, ByteView iv, ByteView ciphertext);

// The algorithm of the transfer session in which the system keychain last read a
// secret: kAlgorithm, or "plain" from a service without encryption; empty before the
// first read. Lets tests see which transfer a real service was given.
[[nodiscard]] std::string last_read_algorithm();

}  // namespace hoshipal::proxy_auth::secret_transfer
