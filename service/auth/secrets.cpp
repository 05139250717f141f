/*
 * Reads or creates the service's key and derives keyed hashes from it, next to helpers for random
 * codes, ids and comparison. load_or_create writes a random key when the file is absent and in
 * both cases ends by reading the file through load, so the file's content counts and not the key
 * made in memory. File failures travel to the caller as error texts in std::expected.
 */
#include "service/auth/secrets.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "os/uuid.hpp"

namespace hoshipal::service::auth {
namespace {

std::string errno_text() { return std::system_category().message(errno); }

// A file that appeared in the meantime (EEXIST) counts as success, since the caller reads the key
// back from disk.
std::expected<void, std::string> write_new_key(const std::filesystem::path& path, std::string_view hex) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec)
    return std::unexpected(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
  // O_EXCL: two instances starting together must not each write their own key.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return std::unexpected(fmt::format("cannot create the secret file {}: {}", path.string(), errno_text()));
  }
  const std::string line = std::string(hex) + "\n";
  const bool written =
      ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  // errno must be turned into text before close and unlink, which may change it.
  const std::string failure = written ? std::string() : errno_text();
  ::close(fd);
  // A partly written file would be found and refused by load at the next start, so it is removed.
  if (!written) {
    ::unlink(path.c_str());
    return std::unexpected(fmt::format("cannot write the secret file {}: {}", path.string(), failure));
  }
  return {};
}

}  // namespace

std::expected<ServiceSecret, std::string> ServiceSecret::load_or_create(const std::filesystem::path& path) {
  // Only "not there" makes a new key; a path that cannot be looked at (a folder the
  // service may not enter, a link loop) is the operator's error, not an exception.
  std::error_code ec;
  const bool present = std::filesystem::exists(path, ec);
  if (ec)
    return std::unexpected(fmt::format("cannot read the secret file {}: {}", path.string(), ec.message()));
  if (!present) {
    ServiceSecret fresh = random();
    // Room for 64 digits and the closing NUL that sodium_bin2hex writes.
    char hex[(kBytes * 2) + 1];
    sodium_bin2hex(hex, sizeof hex, fresh.key_.data(), fresh.key_.size());
    if (auto r = write_new_key(path, hex); !r) return std::unexpected(r.error());
  }
  return load(path);
}

std::expected<ServiceSecret, std::string> ServiceSecret::load(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in)
    return std::unexpected(fmt::format("cannot read the secret file {}: {}", path.string(), errno_text()));
  // The >> below stops at white space, so the line end written after the key does not become part
  // of text.
  std::string text;
  in >> text;
  ServiceSecret secret;
  std::size_t length = 0;
  const char* end = nullptr;
  // Because end is passed, sodium_hex2bin does not fail at a character that is no digit but stops
  // there: ten digits and then "g" give length 5, which the last test catches.
  if (text.size() != kBytes * 2 ||
      sodium_hex2bin(secret.key_.data(), secret.key_.size(), text.data(), text.size(), nullptr, &length,
                     &end) != 0 ||
      length != kBytes) {
    return std::unexpected(
        fmt::format("the secret file {} must hold {} hexadecimal digits", path.string(), kBytes * 2));
  }
  return secret;
}

ServiceSecret ServiceSecret::random() {
  ServiceSecret secret;
  randombytes_buf(secret.key_.data(), secret.key_.size());
  return secret;
}

std::string ServiceSecret::hash(std::string_view purpose,
                                std::initializer_list<std::string_view> parts) const {
  crypto_generichash_state state;
  crypto_generichash_init(&state, key_.data(), key_.size(), crypto_generichash_BYTES);
  const auto feed = [&](std::string_view part) {
    unsigned char length[8];
    std::uint64_t n = part.size();
    for (unsigned char& byte : length) {
      // The lowest byte goes first whatever the machine's byte order: a length of 300 gives 0x2c,
      // 0x01 and six zeros.
      byte = static_cast<unsigned char>(n & 0xff);
      n >>= 8;
    }
    crypto_generichash_update(&state, length, sizeof length);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(part.data()), part.size());
  };
  feed(purpose);
  for (std::string_view part : parts) feed(part);
  std::string out(crypto_generichash_BYTES, '\0');
  crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(out.data()), out.size());
  return out;
}

// The upper bound is excluded, and the padding keeps leading zeros: 42 becomes "000042".
std::string new_code() { return fmt::format("{:06}", randombytes_uniform(1'000'000)); }

std::string new_account_id() { return os::new_uuid(); }

bool equal_in_constant_time(std::string_view a, std::string_view b) noexcept {
  // sodium_memcmp takes one length for both buffers, so the sizes must match before it runs.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace hoshipal::service::auth
