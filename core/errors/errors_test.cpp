#include "errors/errors.hpp"

#include <gtest/gtest.h>

#include <array>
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
  const auto cases = std::to_array<DisplayCase>({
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
  });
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

}  // namespace
}  // namespace hoshipal
