#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hoshipal::service::http {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string_view data;  // points into the parsed body
};

// The parts of a "multipart/form-data" body (RFC 7578) given its Content-Type header
// value; the parts' data point into `body`, which must outlive them. An error is one
// short sentence for the client.
[[nodiscard]] std::expected<std::vector<FormPart>, std::string> parse_form(std::string_view content_type,
                                                                           std::string_view body);

// The value of parameter `name` in a header value such as
// `form-data; name="file"; filename="a.m4a"` (token or quoted string), if present.
[[nodiscard]] std::optional<std::string> header_parameter(std::string_view value, std::string_view name);

}  // namespace hoshipal::service::http
