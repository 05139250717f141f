/*
 * Checks an address and gives it back in two forms, as typed and as a lower-case key.
 * `parse_email` trims, limits the length, requires valid UTF-8, then splits at the last "@" and
 * checks each side by its own rules. Lengths are counted in bytes, so characters beyond ASCII use
 * up more of a limit.
 */
#include "service/auth/email.hpp"

#include <algorithm>

#include "text/utf8.hpp"

namespace hoshipal::service::auth {
namespace {

constexpr std::size_t kMaxAddress = 254;  // RFC 5321's path limit less the brackets
constexpr std::size_t kMaxLocal = 64;
constexpr std::size_t kMaxLabel = 63;

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// RFC 5322 atext plus the dot, and UTF-8 beyond ASCII (RFC 6531).
bool is_local_char(unsigned char c) {
  static constexpr std::string_view kPunctuation = "!#$%&'*+-/=?^_`{|}~.";
  return is_ascii_alnum(c) || c >= 0x80 || kPunctuation.contains(static_cast<char>(c));
}

bool valid_local(std::string_view local) {
  if (local.empty() || local.size() > kMaxLocal || local.front() == '.' || local.back() == '.') return false;
  if (local.contains("..")) return false;
  return std::ranges::all_of(local, [](char c) { return is_local_char(static_cast<unsigned char>(c)); });
}

bool valid_domain(std::string_view domain) {
  if (domain.empty()) return false;
  std::size_t start = 0;
  // `<=` gives a final dot one more round: "a.com." reaches start 6 with size 6, finds an empty
  // label and is refused. Without that dot, start ends at size + 1 and the loop stops.
  while (start <= domain.size()) {
    const std::size_t dot = std::min(domain.find('.', start), domain.size());
    const std::string_view label = domain.substr(start, dot - start);
    if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-')
      return false;
    if (!std::ranges::all_of(label, [](char c) {
          const auto byte = static_cast<unsigned char>(c);
          return is_ascii_alnum(byte) || byte == '-' || byte >= 0x80;
        })) {
      return false;
    }
    start = dot + 1;
  }
  return true;
}

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::optional<EmailAddress> parse_email(std::string_view text) {
  const std::string_view address = trim_ascii_space(text);
  if (address.size() > kMaxAddress || !text::is_valid_utf8(address)) return std::nullopt;
  // An earlier "@" falls into the local part, where it is not allowed, so "aki@@example.com" is
  // refused.
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  if (!valid_local(address.substr(0, at)) || !valid_domain(address.substr(at + 1))) return std::nullopt;
  std::string key(address);
  // Only A to Z change, so the bytes of multi-byte characters stay intact and the locale has no
  // say.
  std::ranges::transform(key, key.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return EmailAddress{std::string(address), std::move(key)};
}

}  // namespace hoshipal::service::auth
