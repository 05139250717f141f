/*
 * Splits a multipart/form-data body into its parts without copying their data. parse_form takes
 * the boundary from the Content-Type value through header_parameter, then walks the body from
 * delimiter to delimiter, using header_parameter again for the name and filename of a part. The
 * first violation ends the parse with a sentence for the client, and parts already read are
 * dropped.
 */
#include "service/http/multipart.hpp"

#include <algorithm>

#include "text/ascii.hpp"

namespace hoshipal::service::http {
namespace {

constexpr std::size_t kMaxParts = 16;
// Measured without the blank line that ends the head; exactly 8192 bytes still pass.
constexpr std::size_t kMaxPartHead = std::size_t{8} * 1024;
// The longest boundary MIME permits.
constexpr std::size_t kMaxBoundary = 70;

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // A non-blank character exists at this point, so find_last_not_of cannot return npos.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The media type of a header value, lower-cased, without parameters.
std::string media_type(std::string_view value) {
  // Without a ';' find returns npos and substr takes the whole value.
  std::string type(trim(value.substr(0, value.find(';'))));
  std::ranges::transform(type, type.begin(), text::ascii_lower);
  return type;
}

}  // namespace

// Walks the parameters from left to right and returns the first whose key matches, ignoring case.
// Values are parsed even for keys that don't match, because a quoted value may itself contain ';'
// or '=' and must be stepped over as a unit.
std::optional<std::string> header_parameter(std::string_view value, std::string_view name) {
  std::size_t pos = value.find(';');
  while (pos != std::string_view::npos && pos < value.size()) {
    ++pos;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    const std::size_t eq = value.find('=', pos);
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = trim(value.substr(pos, eq - pos));
    std::size_t at = eq + 1;
    std::string parsed;
    if (at < value.size() && value[at] == '"') {
      ++at;
      bool closed = false;
      while (at < value.size()) {
        const char c = value[at++];
        // A backslash makes the next character literal: `"x\"y"` yields x"y. A backslash at the
        // very end falls through and is kept, but then the quote is unclosed and the value is
        // refused.
        if (c == '\\' && at < value.size()) {
          parsed += value[at++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          parsed += c;
        }
      }
      if (!closed) return std::nullopt;
      // Whatever stands between the closing quote and the next ';' is ignored.
      pos = value.find(';', at);
    } else {
      const std::size_t end = value.find(';', at);
      parsed = std::string(
          trim(value.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at)));
      // npos after the last parameter ends the outer loop.
      pos = end;
    }
    if (text::ascii_iequals(key, name)) return parsed;
  }
  return std::nullopt;
}

std::expected<std::vector<FormPart>, std::string> parse_form(std::string_view content_type,
                                                             std::string_view body) {
  if (media_type(content_type) != "multipart/form-data") {
    return std::unexpected("The request must be a multipart/form-data form.");
  }
  const auto boundary = header_parameter(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > kMaxBoundary) {
    return std::unexpected("The form's boundary is missing or not valid.");
  }
  const std::string delimiter = "--" + *boundary;
  // The line break before a delimiter belongs to the delimiter, not to the data. With boundary
  // "b", the data in "x\r\n--b" is just "x".
  const std::string separator = "\r\n" + delimiter;

  // The first delimiter may open the body or follow a preamble line.
  std::size_t pos = 0;
  if (!body.starts_with(delimiter)) {
    pos = body.find(separator);
    if (pos == std::string_view::npos) return std::unexpected("The form has no parts.");
    // Steps over the line break, so that pos stands on the delimiter's first dash. The loop below
    // relies on that at the start of every round.
    pos += 2;
  }
  std::vector<FormPart> parts;
  for (;;) {
    pos += delimiter.size();
    // The delimiter was matched here, so pos is at most body.size() and substr cannot throw; at
    // the end of the body it gives a shorter view that fails both comparisons. Anything after the
    // closing delimiter is ignored.
    if (body.substr(pos, 2) == "--") break;  // the closing delimiter
    if (body.substr(pos, 2) != "\r\n") return std::unexpected("The form is not well formed.");
    pos += 2;
    // Tested after the closing delimiter, so a form of exactly 16 parts passes and the head of a
    // seventeenth is never parsed.
    if (parts.size() == kMaxParts) return std::unexpected("The form has too many parts.");

    const std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos || head_end - pos > kMaxPartHead) {
      return std::unexpected("The form is not well formed.");
    }
    FormPart part;
    bool has_disposition = false;
    std::string_view head = body.substr(pos, head_end - pos);
    while (!head.empty()) {
      // The last header line has no line break inside `head`; find then gives npos and the line
      // runs to the end. The clamp below keeps remove_prefix within bounds for the same reason.
      const std::size_t line_end = std::min(head.find("\r\n"), head.size());
      const std::string_view line = head.substr(0, line_end);
      head.remove_prefix(std::min(line_end + 2, head.size()));
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::unexpected("The form is not well formed.");
      const std::string_view field = trim(line.substr(0, colon));
      const std::string_view value = trim(line.substr(colon + 1));
      if (text::ascii_iequals(field, "Content-Disposition")) {
        if (media_type(value) != "form-data") return std::unexpected("The form is not well formed.");
        auto name = header_parameter(value, "name");
        if (!name || name->empty()) return std::unexpected("Every form part needs a name.");
        part.name = std::move(*name);
        // Stays empty when the parameter is absent, which lets callers tell a plain field from one
        // sent with a filename.
        part.filename = header_parameter(value, "filename");
        has_disposition = true;
      } else if (text::ascii_iequals(field, "Content-Type")) {
        part.content_type = std::string(value);
      }
    }
    if (!has_disposition) return std::unexpected("Every form part needs a name.");

    const std::size_t data_start = head_end + 4;
    // The search starts right after the blank line, so an empty part, whose separator follows at
    // once, gets data of length 0.
    const std::size_t data_end = body.find(separator, data_start);
    if (data_end == std::string_view::npos) return std::unexpected("The form is not well formed.");
    part.data = body.substr(data_start, data_end - data_start);
    parts.push_back(std::move(part));
    // Back on the first dash of the next delimiter, as the loop expects.
    pos = data_end + 2;
  }
  return parts;
}

}  // namespace hoshipal::service::http
