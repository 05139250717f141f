#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hoshipal::text {

// nlohmann's exception text without its tag ("[json.exception.parse_error.101] "); the
// rest already names the problem, with its line and column for parse errors.
[[nodiscard]] std::string json_error_text(std::string_view what);

enum class JsonNumbers : std::uint8_t { Together, Split };

// How an error text names the kind of `value`: "null", "a boolean", "a string", "an
// array", "an object", and "a number" (JsonNumbers::Split: "an integer" or "a
// floating-point number").
[[nodiscard]] std::string_view json_type_phrase(const nlohmann::ordered_json& value,
                                                JsonNumbers numbers = JsonNumbers::Together) noexcept;

// True when arrays and objects in `text` nest more than `max_depth` levels deep
// (brackets inside strings do not count). Any text may be given; nothing is parsed.
[[nodiscard]] bool json_nested_deeper_than(std::string_view text, std::size_t max_depth) noexcept;

struct TextPosition {
  std::size_t line;    // 1-based
  std::size_t column;  // 1-based, in bytes
};

// The line and column of byte `offset` in `text`.
[[nodiscard]] TextPosition position_at(std::string_view text, std::size_t offset) noexcept;

// Where each value and object member of a JSON text starts. nlohmann's DOM keeps
// neither positions nor the second of two equal keys, so after a successful parse the
// text is scanned once more: decoding errors can then name line and column, and a key
// given twice can be found.
class JsonPositions {
 public:
  struct Member {
    std::string parent;        // JSON pointer of the object ("" for the root)
    std::string key;           // unescaped
    std::size_t key_offset;    // the key's opening quote
    std::size_t value_offset;  // the value's first character
  };

  // `text` must already have parsed as JSON; anything else gives a partial index.
  // Values nested more than 64 levels deep are not indexed; the scan keeps its own
  // stack, so any depth is safe.
  static JsonPositions scan(std::string_view text);

  // Where the value at `pointer` ("" for the root, "/tts/rate" …) starts; for a key
  // given twice, its last value (the one the parser keeps).
  [[nodiscard]] std::optional<TextPosition> find(const std::string& pointer) const;
  // Every member of every object, in text order, keys given twice included.
  [[nodiscard]] const std::vector<Member>& members() const noexcept { return members_; }
  [[nodiscard]] TextPosition position(std::size_t offset) const noexcept {
    return position_at(text_, offset);
  }

  // One reference token of a JSON pointer, escaped ("~" -> "~0", "/" -> "~1").
  static std::string token(std::string_view key);

 private:
  std::string_view text_;
  std::unordered_map<std::string, std::size_t> offsets_;
  std::vector<Member> members_;
};

}  // namespace hoshipal::text
