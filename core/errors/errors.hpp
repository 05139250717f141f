#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace hoshipal {

// One lower-case word naming the desktop shell; prefixes every `ShellPath` text.
inline constexpr std::string_view kShellName = "shell";

// The core's one error type. Commands turn it into its display text (`to_string`),
// which the page matches on, so those texts are part of the interface.
class MirunelError {
 public:
  // Declaration order is part of the contract (debug output, switch coverage).
  enum class Kind : std::uint8_t { Io, Json, Http, HttpStatus, Sqlite, ShellPath, UnsupportedMime };

  static MirunelError io(std::string message);
  static MirunelError io(const std::error_code& ec);
  static MirunelError json(std::string message);
  static MirunelError http(std::string message);
  // `body` is stored as given; producers cut it to 1200 characters first.
  static MirunelError http_status(std::uint16_t status, std::string body);
  static MirunelError sqlite(std::string message);
  static MirunelError shell_path(std::string message);
  static MirunelError unsupported_mime(std::string message);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The wrapped cause's text (or the carried message); for HttpStatus the body.
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  // Only meaningful for HttpStatus; 0 otherwise.
  [[nodiscard]] std::uint16_t status() const noexcept { return status_; }
  [[nodiscard]] const std::string& body() const noexcept { return message_; }

  // Display text, e.g. "http status 429: Daily limit exceeded". Never fails.
  [[nodiscard]] std::string to_string() const;
  // Debug form: the variant's name and contents, e.g. `HttpStatus { status: 429, body: "..." }`.
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const MirunelError&, const MirunelError&) = default;

 private:
  MirunelError(Kind kind, std::string message, std::uint16_t status = 0)
      : kind_(kind), status_(status), message_(std::move(message)) {}

  Kind kind_;
  std::uint16_t status_;
  std::string message_;
};

template <class T>
using Result = std::expected<T, MirunelError>;

// Peer bodies kept in HttpStatus errors are cut to this many characters.
inline constexpr std::size_t kErrorBodyChars = 1200;

}  // namespace hoshipal
