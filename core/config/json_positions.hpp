#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hoshipal::config {

// Where each value of a JSON text starts, keyed by its JSON pointer ("" for the root,
// "/tts/rate" and so on). nlohmann's DOM keeps no positions, so after a successful
// parse the text is scanned once more to let decoding errors name line and column.
class JsonPositions {
 public:
  struct Position {
    std::size_t line;    // 1-based
    std::size_t column;  // 1-based, in bytes
  };

  // `text` must already have parsed as JSON; anything else gives a partial index.
  static JsonPositions scan(std::string_view text);

  [[nodiscard]] std::optional<Position> find(const std::string& pointer) const;

  // One reference token of a JSON pointer, escaped ("~" -> "~0", "/" -> "~1").
  static std::string token(std::string_view key);

 private:
  std::string_view text_;
  std::unordered_map<std::string, std::size_t> offsets_;
};

}  // namespace hoshipal::config
