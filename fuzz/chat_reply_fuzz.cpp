// The chat completions reply decoder and the texts every peer reply turns into:
// any body must decode into a reply or an `Http` error, and the status error must
// keep at most 1200 characters of well-formed text.

#include "errors/errors.hpp"
#include "fuzz_support.hpp"
#include "http/client.hpp"
#include "openai_compat/openai_compat.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

using hoshipal::MirunelError;
using hoshipal::fuzz::as_text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = hoshipal::http;
  namespace text = hoshipal::text;
  const std::string_view body = as_text(data, size);

  const auto reply = hoshipal::openai_compat::decode_response(body);
  if (!reply) {
    FUZZ_CHECK(reply.error().kind() == MirunelError::Kind::Http, reply.error().to_string());
    FUZZ_CHECK(reply.error().to_string().starts_with("http error: error decoding response body: "),
               reply.error().to_string());
  } else {
    for (const auto& choice : reply->choices) {
      FUZZ_CHECK(text::is_valid_utf8(choice.message.role) && text::is_valid_utf8(choice.message.content));
    }
  }

  // The same bytes as the body of a refused call.
  http::Response response{.status = 500, .body = std::string(body)};
  const std::string read = response.text();
  FUZZ_CHECK(text::is_valid_utf8(read));
  const MirunelError error = http::status_error(response);
  FUZZ_CHECK(error.kind() == MirunelError::Kind::HttpStatus && error.status() == 500);
  FUZZ_CHECK(text::is_valid_utf8(error.body()));
  FUZZ_CHECK(error.body() == hoshipal::text::truncate_chars(read, hoshipal::kErrorBodyChars));
  FUZZ_CHECK(read.starts_with(error.body()));
  std::size_t characters = 0;
  for (const char c : error.body()) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  FUZZ_CHECK(characters <= hoshipal::kErrorBodyChars);
  if (characters < hoshipal::kErrorBodyChars) FUZZ_CHECK(error.body() == read);
  FUZZ_CHECK(error.to_string() == "http status 500: " + error.body());

  // Trimming never splits a character and leaves no white space at either end.
  const std::string_view trimmed = text::trim_white_space(read);
  FUZZ_CHECK(text::is_valid_utf8(trimmed));
  FUZZ_CHECK(text::trim_white_space(trimmed) == trimmed);
  return 0;
}
