/*
 * Agrees on a key with the Secret Service by Diffie-Hellman and decrypts the secret it sends back.
 * A KeyExchange starts from a fresh or a given private key; its session_key() combines that key
 * with the service's public key and passes the shared value to derive_key(), whose 16-byte result
 * is the key decrypt() expects for AES-128-CBC. Errors travel as text: failure() adds the reason
 * from OpenSSL's per-thread error queue, while checks made here return fixed text. Shared secrets,
 * derived keys and plaintext stay in SecretBytes, which can wipe its memory.
 */
#include "proxy_auth/secret_transfer.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>

#include <array>
#include <climits>
#include <cstring>
#include <utility>

namespace hoshipal::proxy_auth::secret_transfer {
namespace {

// One owner type per OpenSSL handle.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* handle) const noexcept { Free(handle); }
};
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
// For private values: wiped before they are freed.
using SecretBignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using ParamBuildPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
// Parameters can carry a private key: every value is wiped before they are freed.
void clear_free_params(OSSL_PARAM* params) {
  // The array ends at the entry whose key is null. A null array skips the loop, and
  // OSSL_PARAM_free accepts null too.
  for (OSSL_PARAM* p = params; p != nullptr && p->key != nullptr; ++p) {
    if (p->data != nullptr) OPENSSL_cleanse(p->data, p->data_size);
  }
  OSSL_PARAM_free(params);
}
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, clear_free_params>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF, EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;

// "Secret Service: <what>", with OpenSSL's first queued reason when it left one. The
// thread's error queue is emptied either way, so no reason lingers for a later call.
std::string failure(const char* what) {
  std::string text = "Secret Service: ";
  text += what;
  // ERR_get_error removes the oldest entry, normally the one nearest the cause. Call failure()
  // straight after the OpenSSL call that failed; checks that involve no OpenSSL error build their
  // text directly, so no unrelated reason is attached to them.
  if (const unsigned long code = ERR_get_error(); code != 0) {
    std::array<char, 256> reason{};
    ERR_error_string_n(code, reason.data(), reason.size());
    text += " (";
    text += reason.data();
    text += ")";
  }
  ERR_clear_error();
  return text;
}

// The group's prime p (RFC 2409, 6.2) and generator 2.
struct Group {
  BignumPtr p;
  BignumPtr g;
};
std::expected<Group, std::string> group() {
  // Given null, BN_get_rfc2409_prime_1024 allocates a new number that the caller owns. Both
  // numbers have owners before either is checked, so a half-built group is released on the error
  // path.
  Group result{BignumPtr(BN_get_rfc2409_prime_1024(nullptr)), BignumPtr(BN_new())};
  if (!result.p || !result.g || BN_set_word(result.g.get(), 2) != 1) {
    return std::unexpected(failure("the key agreement group could not be set up"));
  }
  return result;
}

// An EVP_PKEY of the group with, optionally, a public and a private key.
std::expected<PkeyPtr, std::string> make_key(const Group& dh, const BIGNUM* public_key,
                                             const BIGNUM* private_key) {
  const ParamBuildPtr build(OSSL_PARAM_BLD_new());
  if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_FFC_P, dh.p.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_FFC_G, dh.g.get()) != 1 ||
      (public_key != nullptr &&
       OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PUB_KEY, public_key) != 1) ||
      (private_key != nullptr &&
       OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, private_key) != 1)) {
    return std::unexpected(failure("the key agreement parameters could not be built"));
  }
  const ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  const PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  // The selection must match the values pushed above. generate() passes neither key and gets bare
  // parameters, session_key() passes a public key alone, and from_private_key() passes both.
  int selection = EVP_PKEY_KEY_PARAMETERS;
  if (private_key != nullptr) {
    selection = EVP_PKEY_KEYPAIR;
  } else if (public_key != nullptr) {
    selection = EVP_PKEY_PUBLIC_KEY;
  }
  EVP_PKEY* raw = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &raw, selection, params.get()) != 1) {
    return std::unexpected(failure("the key agreement key could not be built"));
  }
  return PkeyPtr(raw);
}

std::expected<Bytes, std::string> public_key_of(EVP_PKEY* key) {
  // Starting from null makes OpenSSL allocate the number, and the caller must then free it.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PUB_KEY, &raw) != 1) {
    return std::unexpected(failure("the public key could not be read"));
  }
  const BignumPtr value(raw);
  // BN_num_bytes counts no leading zeros, so a public key whose top byte is zero comes out as 127
  // bytes rather than 128. Readers must treat it as a big-endian number, not as a fixed-width
  // field.
  Bytes bytes(static_cast<std::size_t>(BN_num_bytes(value.get())));
  BN_bn2bin(value.get(), bytes.data());
  return bytes;
}

}  // namespace

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // Without this test, moving an object onto itself would wipe its own secret. The old bytes are
  // wiped before the assignment because the assignment may free their buffer, after which they
  // could not be reached.
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void SecretBytes::wipe() noexcept {
  // OPENSSL_cleanse is used because a plain memset before a free may be optimized away. The size
  // stays as it was; only the contents are erased.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

void SecretBytes::truncate(std::size_t size) noexcept {
  if (size >= bytes_.size()) return;
  // The tail is erased while it still counts as part of the buffer: wipe() covers only the current
  // size, so bytes dropped by the resize would otherwise stay in memory. Cutting 32 bytes to 20
  // erases the last 12.
  OPENSSL_cleanse(bytes_.data() + size, bytes_.size() - size);
  bytes_.resize(size);  // shrinking never reallocates
}

void KeyExchange::KeyDeleter::operator()(evp_pkey_st* key) const noexcept { EVP_PKEY_free(key); }

std::expected<KeyExchange, std::string> KeyExchange::generate() {
  auto dh = group();
  if (!dh) return std::unexpected(dh.error());
  // A key holding only the group serves as the template from which OpenSSL generates the pair.
  auto parameters = make_key(*dh, nullptr, nullptr);
  if (!parameters) return std::unexpected(parameters.error());
  const PkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, parameters->get(), nullptr));
  EVP_PKEY* raw = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &raw) != 1) {
    return std::unexpected(failure("the key pair could not be generated"));
  }
  std::unique_ptr<evp_pkey_st, KeyDeleter> key(raw);
  auto public_key = public_key_of(key.get());
  if (!public_key) return std::unexpected(public_key.error());
  return KeyExchange(std::move(key), std::move(*public_key));
}

std::expected<KeyExchange, std::string> KeyExchange::from_private_key(ByteView private_key) {
  // Checked first so that the cast to int below cannot overflow.
  if (private_key.size() > kGroupBytes) {
    return std::unexpected(std::string("Secret Service: the private key is outside the group"));
  }
  auto dh = group();
  if (!dh) return std::unexpected(dh.error());
  SecretBignumPtr x(BN_secure_new());
  // A failed conversion drops the number, so the null test below covers both allocation and
  // conversion.
  if (x && BN_bin2bn(private_key.data(), static_cast<int>(private_key.size()), x.get()) == nullptr) x.reset();
  const BnCtxPtr bn_context(BN_CTX_secure_new());
  const BignumPtr limit(BN_dup(dh->p.get()));  // p - 1
  if (!x || !bn_context || !limit || BN_sub_word(limit.get(), 1) != 1) {
    return std::unexpected(failure("the private key could not be read"));
  }
  // Accepts 1 <= x <= p - 2. Empty input converts to zero and is refused here.
  if (BN_is_zero(x.get()) != 0 || BN_cmp(x.get(), limit.get()) >= 0) {
    return std::unexpected(std::string("Secret Service: the private key is outside the group"));
  }
  const BignumPtr y(BN_new());
  // The flag selects the constant-time exponentiation, so the running time does not depend on the
  // private value. It must be set before BN_mod_exp.
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  if (!y || BN_mod_exp(y.get(), dh->g.get(), x.get(), dh->p.get(), bn_context.get()) != 1) {
    return std::unexpected(failure("the public key could not be computed"));
  }
  auto key = make_key(*dh, y.get(), x.get());
  if (!key) return std::unexpected(key.error());
  Bytes public_key(static_cast<std::size_t>(BN_num_bytes(y.get())));
  BN_bn2bin(y.get(), public_key.data());
  // Ownership passes from one pointer type to the other; both free the key with EVP_PKEY_free.
  return KeyExchange(std::unique_ptr<evp_pkey_st, KeyDeleter>(key->release()), std::move(public_key));
}

std::expected<SecretBytes, std::string> KeyExchange::session_key(ByteView peer_public) const {
  if (peer_public.size() > kGroupBytes) {
    return std::unexpected(
        std::string("Secret Service: the service's public key is not valid for the group"));
  }
  auto dh = group();
  if (!dh) return std::unexpected(dh.error());
  // The range check is ours, for a clear text; OpenSSL checks the peer key again.
  const BignumPtr y(BN_bin2bn(peer_public.data(), static_cast<int>(peer_public.size()), nullptr));
  const BignumPtr limit(BN_dup(dh->p.get()));  // p - 1
  if (!y || !limit || BN_sub_word(limit.get(), 1) != 1) {
    return std::unexpected(failure("the service's public key could not be read"));
  }
  // Accepts 2 <= y <= p - 2. The excluded values give a predictable result whatever the private
  // key: 0 gives 0, 1 gives 1, and p - 1 gives 1 or p - 1.
  if (peer_public.empty() || BN_is_zero(y.get()) != 0 || BN_is_one(y.get()) != 0 ||
      BN_cmp(y.get(), limit.get()) >= 0) {
    return std::unexpected(
        std::string("Secret Service: the service's public key is not valid for the group"));
  }
  auto peer = make_key(*dh, y.get(), nullptr);
  if (!peer) return std::unexpected(peer.error());

  const PkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  // Padding to the prime's length is part of the algorithm: the service feeds all 128
  // bytes to HKDF, leading zeros included (about one agreement in 256 has one).
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_dh_pad(context.get(), 1) != 1 ||
      EVP_PKEY_derive_set_peer(context.get(), peer->get()) != 1) {
    return std::unexpected(failure("the key agreement failed"));
  }
  SecretBytes shared(kGroupBytes);
  // On input the length is the buffer's capacity, on output the number of bytes written.
  std::size_t length = shared.size();
  if (EVP_PKEY_derive(context.get(), shared.data(), &length) != 1) {
    return std::unexpected(failure("the key agreement failed"));
  }
  if (length != kGroupBytes) {
    return std::unexpected(std::string("Secret Service: the shared secret has an unexpected length"));
  }
  return derive_key(shared.view());
}

// Runs HKDF with neither salt nor info, so the result depends on the shared secret alone. Both
// sides must use the same inputs to reach the same key.
std::expected<SecretBytes, std::string> derive_key(ByteView shared_secret) {
  const KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  const KdfCtxPtr context(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!context) return std::unexpected(failure("HKDF is not available"));
  // Six characters and the terminator. The length 0 passed below makes OpenSSL measure the string
  // itself. The parameters only point at this array and at the shared secret, so both must outlive
  // EVP_KDF_derive.
  std::array<char, 7> digest{"SHA256"};
  // OpenSSL takes the input key through a non-const pointer but only reads it.
  auto* input = const_cast<unsigned char*>(shared_secret.data());
  const std::array<OSSL_PARAM, 3> params{
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, input, shared_secret.size()),
      OSSL_PARAM_construct_end(),
  };
  SecretBytes key(kKeyBytes);
  if (EVP_KDF_derive(context.get(), key.data(), key.size(), params.data()) != 1) {
    return std::unexpected(failure("the session key could not be derived"));
  }
  return key;
}

std::expected<SecretBytes, std::string> decrypt(ByteView key, ByteView iv, ByteView ciphertext) {
  // OpenSSL receives the key and the initialization vector as bare pointers without lengths, so a
  // short one would be read past its end.
  if (key.size() != kKeyBytes) {
    return std::unexpected(std::string("Secret Service: the session key is not 16 bytes"));
  }
  if (iv.size() != kBlockBytes) {
    return std::unexpected(std::string("Secret Service: the secret's initialization vector is not 16 bytes"));
  }
  // Padding adds at least one byte, so even an empty secret arrives as one full block and an empty
  // ciphertext cannot be valid. The upper bound protects the cast to int.
  if (ciphertext.empty() || ciphertext.size() % kBlockBytes != 0 || ciphertext.size() > INT_MAX) {
    return std::unexpected(
        std::string("Secret Service: the encrypted secret is not a whole number of blocks"));
  }
  const CipherCtxPtr context(EVP_CIPHER_CTX_new());
  // With padding off, the output is exactly as long as the input, so this buffer needs no spare
  // block.
  SecretBytes plain(ciphertext.size());
  int written = 0;
  int last = 0;
  // OpenSSL's own unpadding is switched off: the padding is checked below, whole.
  if (!context ||
      EVP_DecryptInit_ex2(context.get(), EVP_aes_128_cbc(), key.data(), iv.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
      EVP_DecryptUpdate(context.get(), plain.data(), &written, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(context.get(), plain.data() + written, &last) != 1 ||
      static_cast<std::size_t>(written) + static_cast<std::size_t>(last) != plain.size()) {
    return std::unexpected(failure("the secret could not be decrypted"));
  }
  // PKCS#7: n bytes of value n, 1 <= n <= 16. A wrong session key lands here too.
  const unsigned pad = plain.data()[plain.size() - 1];
  // For a 6-byte secret in one block, the last ten bytes must all be 10, and the cut below leaves
  // 6. A pad of 16 means a whole block of padding and can leave an empty secret. Since pad is at
  // most 16 and there is at least one block, the loop stays inside the buffer; a pad of 0 or 17
  // never enters it.
  bool padded = pad >= 1 && pad <= kBlockBytes;
  for (std::size_t i = 0; padded && i < pad; ++i) padded = plain.data()[plain.size() - 1 - i] == pad;
  if (!padded) {
    return std::unexpected(std::string("Secret Service: the secret could not be decrypted (bad padding)"));
  }
  plain.truncate(plain.size() - pad);
  return plain;
}

}  // namespace hoshipal::proxy_auth::secret_transfer
