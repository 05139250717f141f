#include "errors/errors.hpp"

#include <fmt/format.h>

#include <array>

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
// Not named quoted: a call with a std::string would find std::quoted by argument lookup
// wherever <iomanip> is in sight.
std::string in_quotes(std::string_view text) {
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
  static constexpr auto kNames = std::to_array<std::string_view>(
      {"Io", "Json", "Http", "HttpStatus", "Sqlite", "ShellPath", "UnsupportedMime"});
  const auto name = kNames[static_cast<std::size_t>(kind_)];
  if (kind_ == Kind::HttpStatus) {
    return fmt::format("HttpStatus {{ status: {}, body: {} }}", status_, in_quotes(message_));
  }
  return fmt::format("{}({})", name, in_quotes(message_));
}

}  // namespace hoshipal
