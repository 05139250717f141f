/*
 * Feeds parse_form literal bodies and checks the parts or the exact error sentence. The first test
 * uses a form with binary data, the second the looser spellings the parser accepts, and the third
 * a table of refused inputs followed by the limit on the number of parts. The body strings are
 * named variables because the parts' data are views into them.
 */
#include "service/http/multipart.hpp"

#include <gtest/gtest.h>

namespace hoshipal::service::http {
namespace {

using namespace std::string_literals;

// What libcurl sends for model, file and response_format.
const std::string kCurlForm =
    "--------------------------d74496d66958873e\r\n"
    "Content-Disposition: form-data; name=\"model\"\r\n\r\n"
    "gpt-4o-mini-transcribe\r\n"
    "--------------------------d74496d66958873e\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"audio.m4a\"\r\n"
    "Content-Type: audio/mp4\r\n\r\n"
    "\x00\x01\r\n--not-the-boundary\r\n\xff\r\n"
    "--------------------------d74496d66958873e\r\n"
    "Content-Disposition: form-data; name=\"response_format\"\r\n\r\n"
    "text\r\n"
    "--------------------------d74496d66958873e--\r\n"s;
// Two dashes shorter than the delimiter lines above, since a delimiter is "--" followed by the
// boundary.
const std::string kCurlType = "multipart/form-data; boundary=------------------------d74496d66958873e";

TEST(MultipartForm, ReadsTheFieldsLibcurlSendsWithBinaryDataIntact) {
  const std::string body(kCurlForm.data(), kCurlForm.size());
  auto parts = parse_form(kCurlType, body);
  ASSERT_TRUE(parts.has_value()) << parts.error();
  // Stops here on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(parts->size(), 3U);
  EXPECT_EQ((*parts)[0].name, "model");
  EXPECT_EQ((*parts)[0].data, "gpt-4o-mini-transcribe");
  EXPECT_FALSE((*parts)[0].filename.has_value());
  EXPECT_EQ((*parts)[1].name, "file");
  EXPECT_EQ((*parts)[1].filename, "audio.m4a");
  EXPECT_EQ((*parts)[1].content_type, "audio/mp4");
  // The inner "\r\n--" does not end the part because the boundary doesn't follow it, while the
  // final line break before the real delimiter is left out. The s suffix keeps the leading NUL
  // byte, at which a plain literal would be cut off.
  EXPECT_EQ((*parts)[1].data, "\x00\x01\r\n--not-the-boundary\r\n\xff"s);
  EXPECT_EQ((*parts)[2].data, "text");
}

TEST(MultipartForm, AcceptsQuotedBoundariesPreamblesAndEmptyParts) {
  const std::string body =
      "preamble to ignore\r\n"
      "--a b:c\r\n"
      "content-disposition: FORM-DATA; filename=\"x\\\"y;z.wav\"; name=file\r\n\r\n"
      "\r\n"
      "--a b:c--";
  // The boundary contains a space and a colon, and comes after another parameter that has to be
  // skipped.
  auto parts = parse_form("Multipart/Form-Data; charset=utf-8; boundary=\"a b:c\"", body);
  ASSERT_TRUE(parts.has_value()) << parts.error();
  ASSERT_EQ(parts->size(), 1U);
  EXPECT_EQ((*parts)[0].name, "file");
  // The escaped quote loses its backslash, and the ';' inside the quotes doesn't end the value;
  // otherwise the name parameter after it would be misread.
  EXPECT_EQ((*parts)[0].filename, "x\"y;z.wav");
  EXPECT_EQ((*parts)[0].data, "");
}

TEST(MultipartForm, RefusesWhatIsNotAWellFormedForm) {
  // Has no closing delimiter, so cases append "--b--" where they need a complete form.
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nm\r\n";
  struct Case {
    std::string content_type;
    std::string body;
    std::string error;
  };
  // Each row is meant to fail at one particular check. The 71-character boundary is one over the
  // limit, and the row with bare LF fails right after the first delimiter, where "\r\n" is
  // required. An unclosed quote makes header_parameter return nothing, so it is reported as a
  // missing name.
  const Case cases[] = {
      {"application/json", "{}", "The request must be a multipart/form-data form."},
      {"multipart/form-data", part + "--b--", "The form's boundary is missing or not valid."},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), part,
       "The form's boundary is missing or not valid."},
      {"multipart/form-data; boundary=b", "no delimiter at all", "The form has no parts."},
      {"multipart/form-data; boundary=b", part, "The form is not well formed."},  // no closing delimiter
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data\r\n\r\nx\r\n--b--",
       "Every form part needs a name."},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--",
       "Every form part needs a name."},
      {"multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--b--",
       "The form is not well formed."},
      {"multipart/form-data; boundary=b", "--b\nContent-Disposition: form-data; name=\"a\"\n\nx\n--b--",
       "The form is not well formed."},  // bare LF line ends
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--b--",
       "Every form part needs a name."},  // unclosed quote
  };
  for (const Case& c : cases) {
    auto parts = parse_form(c.content_type, c.body);
    // Must be an ASSERT: calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(parts.has_value()) << c.body;
    EXPECT_EQ(parts.error(), c.error) << c.body;
  }
  std::string many;
  // One part more than the 16 allowed; each is well formed, so only the count can cause the
  // refusal.
  for (int i = 0; i < 17; ++i) many += "--b\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nx\r\n";
  auto refused = parse_form("multipart/form-data; boundary=b", many + "--b--");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "The form has too many parts.");
}

}  // namespace
}  // namespace hoshipal::service::http
