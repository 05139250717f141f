// The pieces of the encrypted secret transfer, against published vectors (RFC 5869,
// NIST SP 800-38A) and vectors computed with an independent implementation (Python's
// `cryptography` and its big integers).

#include "proxy_auth/secret_transfer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace hoshipal::proxy_auth::secret_transfer {
namespace {

// Reads two digits per byte, so "0102" gives {0x01, 0x02}. The test vectors must have an even
// number of digits, since the loop needs a full pair and leaves a last single digit out.
Bytes hex(std::string_view text) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// Writes the high half of each byte first, in lower case, and keeps leading zero bytes. Expected
// values must be written in lower case too, because they are compared as text.
std::string hex_of(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text;
}

// Passes the length explicitly, so a zero byte in a decrypted secret would not cut the text short.
std::string text_of(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The prime of RFC 2409, 6.2.
const Bytes kPrime = hex(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3"
    "CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7EDEE386BFB5A899FA5"
    "AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF");

// HKDF output for a shorter length is a prefix of the output for a longer one, which is why the
// first 16 bytes of the published result are enough. The input here is 22 bytes long, so
// `derive_key` has to hash what it is given rather than insist on 128 bytes.
TEST(SecretTransferKeyDerivation, MatchesRfc5869WithoutSaltOrInfo) {
  // RFC 5869, test case 3 (SHA-256, empty salt and info), first 16 bytes of the OKM.
  const auto key = derive_key(Bytes(22, 0x0b));
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(hex_of(key->view()), "8da4e775a563c18f715f802a063c5a31");
}

// Fixed private keys make the whole path repeatable: private key to public key, then peer key to
// shared secret, padding and HKDF. With private key 1 and generator 2, our public key is 2^1 = 2,
// and a peer key of 2 gives the shared secret 2^1 = 2. If the zero bytes in front were dropped,
// HKDF would hash 1 byte instead of 128 and both sides would hold different keys.
TEST(SecretTransferKeyExchange, DerivesTheServicesKeyFromThePaddedSharedSecret) {
  struct Case {
    const char* name;
    const char* private_key;
    const char* peer_public;
    const char* our_public;
    const char* session_key;
  };
  const Case cases[] = {
      // Private key 1: the shared secret is the peer key itself, here 2, i.e. 127 zero
      // bytes then 0x02 once padded to the prime's length.
      {"shared secret 2", "01", "02", "02", "fd2137d335b171fd694644b206db08ff"},
      // A full exponentiation whose shared secret starts with a zero byte (00 30 40 …).
      {"leading zero byte", "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e248c", "03",
       "2f3158be410cc86bacd42acb4ccc10612fe34b8885610d9ab3fd279ac389f85e684f10978e477630f69054eeb6487351ad40e"
       "9"
       "d08a41df3b07990a3353309fd4cf2c983101146fe60cf0951d465ec06820e13f2b23622fd4a2484185b86ba505faaef1a4e5e"
       "d"
       "55ce3e2f85f769a8ce63ce42bc86106c01013459ae278a897e12",
       "a27f445ba7d7e94f0e769a5a78c785a1"},
  };
  for (const Case& c : cases) {
    // Adds the case name to each failure message, since all cases share the same assertion lines.
    SCOPED_TRACE(c.name);
    const auto ours = KeyExchange::from_private_key(hex(c.private_key));
    // An ASSERT leaves the test here, so the lines below never dereference a result that holds an
    // error.
    ASSERT_TRUE(ours.has_value()) << ours.error();
    EXPECT_EQ(hex_of(ours->public_key()), c.our_public);
    // The peer keys are a single byte long, so this also covers public keys shorter than the
    // prime.
    const auto key = ours->session_key(hex(c.peer_public));
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(hex_of(key->view()), c.session_key);
  }
}

// Each side raises the other's public key to its own private key, and both reach 2^(ab) mod p.
// Random keys have no expected value to compare with, so the test checks agreement and form only.
TEST(SecretTransferKeyExchange, TwoFreshKeyPairsAgreeOnOneKey) {
  const auto client = KeyExchange::generate();
  const auto service = KeyExchange::generate();
  ASSERT_TRUE(client.has_value()) << client.error();
  ASSERT_TRUE(service.has_value()) << service.error();
  EXPECT_NE(client->public_key(), service->public_key());
  // An upper bound, not an equality: a public key whose top byte happens to be zero is shorter
  // than 128 bytes once leading zeros are removed.
  EXPECT_LE(client->public_key().size(), kGroupBytes);
  EXPECT_NE(client->public_key().front(), 0);  // minimal big-endian form

  const auto client_key = client->session_key(service->public_key());
  const auto service_key = service->session_key(client->public_key());
  ASSERT_TRUE(client_key.has_value()) << client_key.error();
  ASSERT_TRUE(service_key.has_value()) << service_key.error();
  EXPECT_EQ(client_key->size(), kKeyBytes);
  EXPECT_EQ(hex_of(client_key->view()), hex_of(service_key->view()));
}

// The refused values lie at and beyond both ends of 2 … p-2. With 0, 1 or p-1 the shared secret
// could only be 0, 1 or p-1 whatever our private key is, so the derived key would not be secret.
TEST(SecretTransferKeyExchange, RefusesPeerKeysOutsideTheGroup) {
  Bytes prime_minus_one = kPrime;
  // The prime ends in 0xFF, so taking 1 from the last byte gives p-1 without a borrow from the
  // byte before it.
  prime_minus_one.back() -= 1;
  // One byte more than the prime, to cover a key that is too large by its length alone.
  Bytes too_long(kGroupBytes + 1, 0xff);
  const struct {
    const char* name;
    Bytes peer;
  } cases[] = {
      {"empty", {}},         {"zero", {0x00}},
      {"one", {0x00, 0x01}}, {"p - 1", prime_minus_one},
      {"p", kPrime},         {"longer than p", too_long},
  };
  // One key pair serves every case, because `session_key` is const and a refused peer key leaves
  // nothing behind in it.
  const auto ours = KeyExchange::generate();
  ASSERT_TRUE(ours.has_value()) << ours.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = ours->session_key(c.peer);
    // Must stop the test on failure: reading `error()` from a result that holds a value is
    // undefined.
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), "Secret Service: the service's public key is not valid for the group");
  }
}

// The key and IV of the decryption vectors below, except the NIST case, which brings its own. The
// refusal cases derive their wrong lengths from them.
const Bytes kKey = hex("101112131415161718191a1b1c1d1e1f");
const Bytes kIv = hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");

// PKCS#7 adds at least one byte. The 22-byte text (the check mark takes 3 bytes in UTF-8) is
// filled to 32 with 10 bytes of padding, and the 16-byte text gets a whole extra block, which must
// be removed completely.
TEST(SecretTransferDecrypt, RecoversTheSecretAndStripsItsPadding) {
  const struct {
    const char* name;
    const char* ciphertext;
    std::string plain;
  } cases[] = {
      {"two blocks, 10 bytes of padding", "a6e0c16b43682781d91e9d996ebbd54aef1ac75bef08774a47c58455e1c4dd95",
       "hoshipal ✓ {\"p\":\"x\"}"},
      {"one whole block, a full block of padding",
       "0d4600e1bcbcbc5f8610451b6b5a277c6f8c2cdb87028aa9cc2ee71e9bbdecbd", "sixteen bytes!!!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plain = decrypt(kKey, kIv, hex(c.ciphertext));
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_EQ(text_of(*plain), c.plain);
  }
}

// Each wrong-length case changes one argument of an otherwise valid call, so the expected message
// shows which check refused it. The padding cases have valid lengths and get as far as decryption.
TEST(SecretTransferDecrypt, RefusesWrongLengthsAndBadPadding) {
  // A wrong key shares this text: CBC carries no integrity check, so the mistake shows only as
  // padding that does not fit. Some wrong keys would yield valid padding by chance, so the key in
  // the last case cannot be swapped freely.
  const std::string bad_padding = "Secret Service: the secret could not be decrypted (bad padding)";
  const Bytes good = hex("a6e0c16b43682781d91e9d996ebbd54aef1ac75bef08774a47c58455e1c4dd95");
  // 31 bytes, one short of two blocks.
  const Bytes truncated(good.begin(), good.end() - 1);
  const struct {
    const char* name;
    Bytes key;
    Bytes iv;
    Bytes ciphertext;
    std::string error;
  } cases[] = {
      {"short key", Bytes(kKey.begin(), kKey.end() - 1), kIv, good,
       "Secret Service: the session key is not 16 bytes"},
      {"short IV", kKey, Bytes(kIv.begin(), kIv.end() - 1), good,
       "Secret Service: the secret's initialization vector is not 16 bytes"},
      {"long IV", kKey, hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0"), good,
       "Secret Service: the secret's initialization vector is not 16 bytes"},
      {"empty ciphertext",
       kKey,
       kIv,
       {},
       "Secret Service: the encrypted secret is not a whole number of blocks"},
      {"partial block", kKey, kIv, truncated,
       "Secret Service: the encrypted secret is not a whole number of blocks"},
      {"padding byte 0", kKey, kIv, hex("e08a98de328ac5cfd7fe75f2f8a19ce0"), bad_padding},
      {"padding byte 17", kKey, kIv, hex("5e4230d603d966796503608f288b86ee"), bad_padding},
      {"padding bytes disagree (03 02)", kKey, kIv, hex("5910a6b0b4cd6d628477bd09b85c23e6"), bad_padding},
      // NIST SP 800-38A F.2.2: the last plaintext block ends in 0x10 but is not 16 × 0x10.
      {"last byte 16 over a block that is not all padding", hex("2b7e151628aed2a6abf7158809cf4f3c"),
       hex("000102030405060708090a0b0c0d0e0f"),
       hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e22229516"
           "3ff1caa1681fac09120eca307586e1a7"),
       bad_padding},
      {"wrong key", hex("1112131415161718191a1b1c1d1e1f20"), kIv, good, bad_padding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plain = decrypt(c.key, c.iv, c.ciphertext);
    ASSERT_FALSE(plain.has_value());
    // Compares the full text, so rewording an error message means updating these tables.
    EXPECT_EQ(plain.error(), c.error);
  }
}

}  // namespace
}  // namespace hoshipal::proxy_auth::secret_transfer
