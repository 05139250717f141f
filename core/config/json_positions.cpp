/*
 * Walks JSON text recursively and notes the byte offset at which each value begins, then turns an
 * offset into a line and column on request. The scan fills the offset map through a reference, and
 * a lookup recounts lines from the start of the text on every call. The result holds a view, not a
 * copy, so the caller's text must outlive it.
 */
#include "config/json_positions.hpp"

#include <nlohmann/json.hpp>

namespace hoshipal::config {
namespace {

class Scanner {
 public:
  Scanner(std::string_view text, std::unordered_map<std::string, std::size_t>& out)
      : text_(text), out_(out) {}

  void value(const std::string& pointer) {
    skip_ws();
    if (at_end()) return;
    // Stored before the value is consumed, so the offset is that of its first byte. A duplicate
    // key overwrites the earlier entry.
    out_[pointer] = pos_;
    switch (text_[pos_]) {
      case '{': object(pointer); break;
      case '[': array(pointer); break;
      case '"': string_span(); break;
      default:
        while (!at_end() && std::string_view(",]} \t\r\n").find(text_[pos_]) == std::string_view::npos)
          ++pos_;
    }
  }

 private:
  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  void skip_ws() {
    while (!at_end() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  // Returns the raw string token including its quotes.
  std::string_view string_span() {
    const std::size_t start = pos_++;
    while (!at_end() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    ++pos_;
    return text_.substr(start, std::min(pos_, text_.size()) - start);
  }
  void object(const std::string& pointer) {
    ++pos_;  // '{'
    for (;;) {
      skip_ws();
      if (at_end() || text_[pos_] == '}') break;
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      const std::string key = decode_key(string_span());
      skip_ws();
      if (!at_end() && text_[pos_] == ':') ++pos_;
      value(pointer + "/" + JsonPositions::token(key));
    }
    ++pos_;
  }
  void array(const std::string& pointer) {
    ++pos_;  // '['
    for (std::size_t index = 0;; ++index) {
      skip_ws();
      if (at_end() || text_[pos_] == ']') break;
      // The comma is consumed in the same round as the value after it, so `index` counts values:
      // in `[7, 8]`, 7 gets "/0" and 8 gets "/1".
      if (text_[pos_] == ',') ++pos_;
      value(pointer + "/" + std::to_string(index));
    }
    ++pos_;
  }
  static std::string decode_key(std::string_view raw) {
    if (raw.size() >= 2 && raw.find('\\') == std::string_view::npos)
      return std::string(raw.substr(1, raw.size() - 2));
    // Escapes are rare in keys; let the real parser decode them.
    const auto parsed = nlohmann::json::parse(raw, nullptr, false);
    return parsed.is_string() ? parsed.get<std::string>() : std::string(raw);
  }

  std::string_view text_;
  std::unordered_map<std::string, std::size_t>& out_;
  std::size_t pos_ = 0;
};

}  // namespace

JsonPositions JsonPositions::scan(std::string_view text) {
  JsonPositions result;
  result.text_ = text;
  // A UTF-8 byte order mark is skipped by the parser; skip it here too.
  std::size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  Scanner scanner(text.substr(start), result.offsets_);
  scanner.value("");
  if (start != 0) {
    // The scanner counted from after the mark, while find() walks the full text.
    for (auto& [pointer, offset] : result.offsets_) offset += start;
  }
  return result;
}

std::optional<JsonPositions::Position> JsonPositions::find(const std::string& pointer) const {
  const auto it = offsets_.find(pointer);
  if (it == offsets_.end()) return std::nullopt;
  Position position{1, 1};
  for (std::size_t i = 0; i < it->second && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++position.line;
      position.column = 1;
    } else {
      ++position.column;
    }
  }
  return position;
}

std::string JsonPositions::token(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (const char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace hoshipal::config
