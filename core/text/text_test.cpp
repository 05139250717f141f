#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "text/ascii.hpp"
#include "text/json.hpp"
#include "text/url.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace hoshipal::text {
namespace {

struct TrimCase {
  std::string in;
  std::string out;
};

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const auto cases = std::to_array<TrimCase>({
      {"", ""},
      {" \t\r\n", ""},
      {"  hello\n", "hello"},
      {"\u3000こんにちは\u3000", "こんにちは"},            // ideographic space
      {"\u00a0a b\u2003", "a b"},                          // no-break space, em space
      {"\u0085x\u2028\u2029\u202f\u205f\u1680\v\f", "x"},  // NEL, separators
      {"\u200bzero\u200b", "\u200bzero\u200b"},            // zero width space is not White_Space
      {"\ufeffbom", "\ufeffbom"},
      {"a\xff ", "a\xff"},        // invalid byte is kept
      {" \xe3\x81", "\xe3\x81"},  // cut sequence is kept whole
  });
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.out) << "input: " << c.in;
  }
  EXPECT_TRUE(is_blank(" \u3000\t"));
  EXPECT_FALSE(is_blank(" . "));
}

TEST(ToUtf8Lossy, ReplacesEachInvalidSequence) {
  EXPECT_EQ(to_utf8_lossy("plain あ"), "plain あ");
  EXPECT_EQ(to_utf8_lossy(std::string("a\xff\xfe"
                                      "b",
                                      4)),
            "a\uFFFD\uFFFDb");
  EXPECT_EQ(to_utf8_lossy("\xc0\xaf"), "\uFFFD\uFFFD");            // overlong "/"
  EXPECT_EQ(to_utf8_lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
  EXPECT_EQ(to_utf8_lossy("\xe3\x81"), "\uFFFD\uFFFD");            // cut at the end
}

struct TruncateCase {
  std::string text;
  std::size_t max_chars;
  std::string expected;
};

TEST(TruncateChars, CountsCharactersNotBytes) {
  const auto cases = std::to_array<TruncateCase>({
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
  });
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_chars(c.text, c.max_chars), c.expected) << "max " << c.max_chars;
  }
}

TEST(TruncateChars, CutsLongBodies) {
  const std::string body(3000, 'x');
  EXPECT_EQ(truncate_chars(body, 1200).size(), 1200U);
}

TEST(Utf8, AcceptsWellFormedTextOnly) {
  const auto cases = std::to_array<std::pair<std::string, bool>>({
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
      {"ascii あ 😀", true},
  });
  for (const auto& [text, valid] : cases)
    EXPECT_EQ(is_valid_utf8(text), valid) << ::testing::PrintToString(text);
}

TEST(WithoutTrailingSlashes, RemovesEveryTrailingSlashAndNothingElse) {
  EXPECT_EQ(without_trailing_slashes("https://h/"), "https://h");
  EXPECT_EQ(without_trailing_slashes("https://h///"), "https://h");
  EXPECT_EQ(without_trailing_slashes("https://h/base/"), "https://h/base");
  EXPECT_EQ(without_trailing_slashes("https://h"), "https://h");
  EXPECT_EQ(without_trailing_slashes("///"), "");
}

struct FoldCase {
  std::string_view a;
  std::string_view b;
  bool equal;
};

TEST(AsciiIequals, FoldsTheTwentySixLettersAndNothingElse) {
  // '@' and '`', '[' and '{' differ only in the bit a careless fold clears; so do these UTF-8 bytes.
  const auto cases = std::to_array<FoldCase>({
      {"Content-Type", "content-type", true},
      {"BASIC", "basic", true},
      {"", "", true},
      {"Basic", "Basic ", false},
      {"@", "`", false},
      {"[", "{", false},
      {"\xC3\x84", "\xC3\xA4", false},
      {"\xC3\x84", "\xC3\x84", true},
  });
  for (const auto& [a, b, equal] : cases)
    EXPECT_EQ(ascii_iequals(a, b), equal)
        << ::testing::PrintToString(a) << " " << ::testing::PrintToString(b);
}

TEST(JsonErrorText, DropsOnlyNlohmannsTag) {
  EXPECT_EQ(json_error_text("[json.exception.parse_error.101] parse error at line 1, column 2: x"),
            "parse error at line 1, column 2: x");
  EXPECT_EQ(json_error_text("[other] text"), "[other] text");
  EXPECT_EQ(json_error_text("plain"), "plain");
}

TEST(JsonTypePhrase, NamesEachKindAndSplitsNumbersOnlyWhenAsked) {
  using Json = nlohmann::ordered_json;
  const struct {
    Json value;
    const char* together;
    const char* split;
  } cases[] = {
      {Json(nullptr), "null", "null"},
      {Json(true), "a boolean", "a boolean"},
      {Json("1"), "a string", "a string"},
      {Json::array(), "an array", "an array"},
      {Json::object(), "an object", "an object"},
      {Json(-1), "a number", "an integer"},
      {Json(1U), "a number", "an integer"},
      {Json(1.5), "a number", "a floating-point number"},
      {Json::binary({1, 2}), "binary data", "binary data"},
      {Json(Json::value_t::discarded), "an invalid value", "an invalid value"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_type_phrase(c.value), c.together) << c.value.type_name();
    EXPECT_EQ(json_type_phrase(c.value, JsonNumbers::Split), c.split) << c.value.type_name();
  }
}

TEST(JsonNesting, CountsBracketsOutsideStringsOnly) {
  EXPECT_FALSE(json_nested_deeper_than("{}", 1));
  EXPECT_TRUE(json_nested_deeper_than("{\"a\":[1]}", 1));
  EXPECT_FALSE(json_nested_deeper_than("{\"a\":\"[[[[\\\"{{\"}", 1));  // inside a string
  EXPECT_FALSE(json_nested_deeper_than("[[]][[]]", 2));                // depth, not count
  EXPECT_TRUE(json_nested_deeper_than(std::string(100000, '['), 64));
  EXPECT_FALSE(json_nested_deeper_than("not json ]]]", 0));
}

TEST(JsonPositions, NamesTheLineAndColumnOfEveryValue) {
  const std::string text = "\xEF\xBB\xBF{\n  \"a/b\": [1, {\"x\": true}],\n  \"c\": \"s\"\n}";
  const auto positions = JsonPositions::scan(text);
  const auto at = [&](const std::string& pointer) {
    const auto p = positions.find(pointer);
    return p ? std::to_string(p->line) + ":" + std::to_string(p->column) : std::string("none");
  };
  EXPECT_EQ(at(""), "1:4");  // after the byte order mark
  EXPECT_EQ(at("/a~1b"), "2:10");
  EXPECT_EQ(at("/a~1b/1"), "2:14");
  EXPECT_EQ(at("/a~1b/1/x"), "2:20");
  EXPECT_EQ(at("/c"), "3:8");
  EXPECT_EQ(at("/missing"), "none");
}

TEST(JsonPositions, KeepsEveryMemberInOrderAndTheLastOfTwoEqualKeys) {
  const std::string text = R"({"k": 1, "\u006b": 2, "o": {"k": 3}})";
  const auto positions = JsonPositions::scan(text);
  ASSERT_EQ(positions.members().size(), 4U);
  EXPECT_EQ(positions.members()[0].key, "k");
  EXPECT_EQ(positions.members()[1].key, "k");  // escapes decoded
  EXPECT_EQ(positions.members()[1].key_offset, 9U);
  EXPECT_EQ(positions.members()[1].value_offset, 19U);
  EXPECT_EQ(positions.members()[3].parent, "/o");
  // A member not found reads as column 0 and fails the comparison.
  EXPECT_EQ(positions.find("/k").value_or(TextPosition{}).column, 20U);  // the value the parser keeps
}

TEST(JsonPositions, ScansAnyNestingDepthInLinearTime) {
  const std::string deep =
      "{\"k\": " + std::string(200000, '[') + std::string(200000, ']') + ", \"after\": 1}";
  const auto positions = JsonPositions::scan(deep);
  EXPECT_TRUE(positions.find("/k/0/0").has_value());
  EXPECT_EQ(positions.find("/after").value_or(TextPosition{}).column,
            deep.size() - 1);  // found beyond the deep part
}

}  // namespace
}  // namespace hoshipal::text
