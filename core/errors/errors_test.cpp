#include "errors/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace hoshipal {
namespace {

struct DisplayCase {
  MirunelError error;
  std::string display;
  std::string debug;
};

TEST(MirunelError, EachVariantHasItsDisplayAndDebugText) {
  const DisplayCase cases[] = {
      {MirunelError::io("Permission denied"), "io error: Permission denied", R"(Io("Permission denied"))"},
      {MirunelError::json("missing key `tts` at line 1, column 1"),
       "json error: missing key `tts` at line 1, column 1",
       R"(Json("missing key `tts` at line 1, column 1"))"},
      {MirunelError::http("Couldn't connect to server"), "http error: Couldn't connect to server",
       R"(Http("Couldn't connect to server"))"},
      {MirunelError::http_status(429, "Daily limit exceeded"), "http status 429: Daily limit exceeded",
       R"(HttpStatus { status: 429, body: "Daily limit exceeded" })"},
      {MirunelError::sqlite("database is locked"), "sqlite error: database is locked",
       R"(Sqlite("database is locked"))"},
      {MirunelError::shell_path("verify failed"), "shell path error: verify failed",
       R"(ShellPath("verify failed"))"},
      {MirunelError::unsupported_mime("audio/x-foo"), "unsupported mime type: audio/x-foo",
       R"(UnsupportedMime("audio/x-foo"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(MirunelError, DebugTextEscapesQuotesBackslashesAndNewlines) {
  EXPECT_EQ(MirunelError::http_status(500, "a \"b\"\\\nc").debug_string(),
            R"(HttpStatus { status: 500, body: "a \"b\"\\\nc" })");
}

TEST(MirunelError, IoFromAnErrorCodeCarriesTheSystemText) {
  const auto error = MirunelError::io(std::make_error_code(std::errc::not_a_directory));
  EXPECT_EQ(error.kind(), MirunelError::Kind::Io);
  EXPECT_EQ(error.to_string(), "io error: " + std::make_error_code(std::errc::not_a_directory).message());
}

TEST(MirunelError, StatusAndBodyAreKeptApart) {
  const auto error = MirunelError::http_status(401, "missing proxy credentials");
  EXPECT_EQ(error.status(), 401);
  EXPECT_EQ(error.body(), "missing proxy credentials");
  EXPECT_EQ(MirunelError::http("x").status(), 0);
  EXPECT_NE(MirunelError::http("x"), MirunelError::io("x"));
}

struct TruncateCase {
  std::string text;
  std::size_t max_chars;
  std::string expected;
};

TEST(TruncateChars, CountsCharactersNotBytes) {
  const TruncateCase cases[] = {
      {"", 5, ""},
      {"hello", 0, ""},
      {"hello", 3, "hel"},
      {"hello", 10, "hello"},
      {"日本語テキスト", 3, "日本語"},  // three bytes each
      {"a\xF0\x9F\x98\x80"
       "b",
       2, "a\xF0\x9F\x98\x80"},  // four-byte emoji stays whole
      {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t"},
      {"\xFF\xFE"
       "ab",
       2, "\xFF\xFE"},  // invalid bytes count one each
      {"\xE3\x81"
       "ab",
       2, "\xE3\x81"},  // a cut-off sequence is not swallowed whole
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_chars(c.text, c.max_chars), c.expected) << "max " << c.max_chars;
  }
}

TEST(TruncateChars, CutsLongBodiesToTheErrorLimit) {
  const std::string body(3000, 'x');
  EXPECT_EQ(truncate_chars(body, kErrorBodyChars).size(), 1200U);
}

TEST(Utf8, AcceptsWellFormedTextOnly) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"日本語 é 😀", true},
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE6\x97", false},          // cut short
      {"\x80", false},              // lone continuation byte
      {"\xFF", false},
  };
  for (const auto& [text, valid] : cases)
    EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(text);
}

}  // namespace
}  // namespace hoshipal
