#include "errors/errors.hpp"

#include <fmt/format.h>

namespace hoshipal {

MirunelError MirunelError::io(std::string message) { return {Kind::Io, std::move(message)}; }
MirunelError MirunelError::io(const std::error_code& ec) { return {Kind::Io, ec.message()}; }
MirunelError MirunelError::json(std::string message) { return {Kind::Json, std::move(message)}; }
MirunelError MirunelError::http(std::string message) { return {Kind::Http, std::move(message)}; }
MirunelError MirunelError::http_status(std::uint16_t status, std::string body) {
  return {Kind::HttpStatus, std::move(body), status};
}
MirunelError MirunelError::sqlite(std::string message) { return {Kind::Sqlite, std::move(message)}; }
MirunelError MirunelError::shell_path(std::string message) { return {Kind::ShellPath, std::move(message)}; }
MirunelError MirunelError::unsupported_mime(std::string message) {
  return {Kind::UnsupportedMime, std::move(message)};
}

std::string MirunelError::to_string() const {
  switch (kind_) {
    case Kind::Io: return "io error: " + message_;
    case Kind::Json: return "json error: " + message_;
    case Kind::Http: return "http error: " + message_;
    case Kind::HttpStatus: return fmt::format("http status {}: {}", status_, message_);
    case Kind::Sqlite: return "sqlite error: " + message_;
    case Kind::ShellPath: return fmt::format("{} path error: {}", kShellName, message_);
    case Kind::UnsupportedMime: return "unsupported mime type: " + message_;
  }
  return message_;
}

namespace {
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}
}  // namespace

std::string MirunelError::debug_string() const {
  static constexpr std::string_view kNames[] = {"Io",     "Json",      "Http",           "HttpStatus",
                                                "Sqlite", "ShellPath", "UnsupportedMime"};
  const auto name = kNames[static_cast<std::size_t>(kind_)];
  if (kind_ == Kind::HttpStatus) {
    return fmt::format("HttpStatus {{ status: {}, body: {} }}", status_, quoted(message_));
  }
  return fmt::format("{}({})", name, quoted(message_));
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < text.size() && chars < max_chars) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    if (lead >= 0xF0 && lead <= 0xF4) {
      len = 4;
    } else if (lead >= 0xE0) {
      len = lead <= 0xEF ? 3 : 1;
    } else if (lead >= 0xC2) {
      len = 2;
    }
    // Only take the whole sequence when its continuation bytes are really there.
    if (len > 1) {
      if (i + len > text.size()) {
        len = 1;
      } else {
        for (std::size_t k = 1; k < len; ++k) {
          if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
            len = 1;
            break;
          }
        }
      }
    }
    i += len;
    ++chars;
  }
  return std::string(text.substr(0, i));
}

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // no overlong forms
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (i + len > n) return false;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < lo || second > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace hoshipal
