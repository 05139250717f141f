/*
 * Parses the header by narrowing a view of it and decoding what is left, then checks the decoded
 * text as a whole, before the split, so both parts are covered.
 */
#include "service/auth/basic.hpp"

#include <algorithm>

#include "text/ascii.hpp"
#include "text/base64.hpp"
#include "text/utf8.hpp"

namespace hoshipal::service::auth {
namespace {

bool has_control(std::string_view text) {
  // C0 controls and DEL; multi-byte UTF-8 sequences never contain these bytes.
  return std::ranges::any_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace

std::optional<BasicCredentials> parse_basic(std::string_view value) {
  constexpr std::string_view kScheme = "Basic";
  // The size test comes first so that the character after the scheme can be read.
  if (value.size() <= kScheme.size() || !text::ascii_iequals(value.substr(0, kScheme.size()), kScheme) ||
      value[kScheme.size()] != ' ') {
    return std::nullopt;
  }
  std::string_view token = value.substr(kScheme.size());
  // A value with only spaces left gives npos here; min turns that into the whole length, since
  // removing more than the view holds is undefined.
  token.remove_prefix(std::min(token.find_first_not_of(' '), token.size()));
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
  auto decoded = text::base64_decode(token);
  if (!decoded || !text::is_valid_utf8(*decoded) || has_control(*decoded)) return std::nullopt;
  const auto colon = decoded->find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace hoshipal::service::auth
