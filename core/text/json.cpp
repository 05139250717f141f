#include "text/json.hpp"

#include <nlohmann/json.hpp>

namespace hoshipal::text {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Values nested deeper than this are skipped, not indexed: pointers grow with the
// depth, so indexing every level of a deep text would cost its square.
constexpr std::size_t kIndexedDepth = 64;

bool is_json_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Scanner {
 public:
  Scanner(std::string_view text, std::unordered_map<std::string, std::size_t>& offsets,
          std::vector<JsonPositions::Member>& members)
      : text_(text), offsets_(offsets), members_(members) {}

  void run() {
    // nlohmann skips a byte order mark at the very start; so does the scan.
    if (text_.starts_with(kByteOrderMark)) pos_ = kByteOrderMark.size();
    skip_ws();
    begin_value("");
    while (!stack_.empty()) {
      skip_ws();
      if (at_end()) return;
      const char c = text_[pos_];
      if (c == '}' || c == ']') {
        ++pos_;
        stack_.pop_back();
        continue;
      }
      if (c == ',') {
        ++pos_;
        continue;
      }
      Frame& top = stack_.back();
      std::string child;
      if (top.is_object) {
        const std::size_t key_at = pos_;
        std::string key = decode_key(string_span());
        skip_ws();
        if (!at_end() && text_[pos_] == ':') ++pos_;
        skip_ws();
        child = top.pointer + "/" + JsonPositions::token(key);
        members_.push_back({top.pointer, std::move(key), key_at, pos_});
      } else {
        child = top.pointer + "/" + std::to_string(top.index++);
      }
      begin_value(std::move(child));  // may grow the stack: `top` is not used after this
    }
  }

 private:
  struct Frame {
    std::string pointer;
    bool is_object;
    std::size_t index = 0;
  };

  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  void skip_ws() {
    while (!at_end() && is_json_space(text_[pos_])) ++pos_;
  }

  void begin_value(std::string pointer) {
    if (at_end()) return;
    offsets_[pointer] = pos_;
    switch (text_[pos_]) {
      case '{':
      case '[':
        if (stack_.size() >= kIndexedDepth) {
          skip_container();
          break;
        }
        stack_.push_back({std::move(pointer), text_[pos_] == '{'});
        ++pos_;
        break;
      case '"': string_span(); break;
      default:
        while (!at_end() && !std::string_view(",]} \t\r\n").contains(text_[pos_])) ++pos_;
    }
  }

  // Steps over the array or object at `pos_` without indexing it.
  void skip_container() {
    std::size_t depth = 0;
    while (!at_end()) {
      const char c = text_[pos_];
      if (c == '"') {
        string_span();
        continue;
      }
      ++pos_;
      if (c == '[' || c == '{') ++depth;
      if ((c == ']' || c == '}') && --depth == 0) return;
    }
  }

  // The raw string token at `pos_`, quotes included; `pos_` ends after it.
  std::string_view string_span() {
    const std::size_t start = pos_++;
    while (!at_end() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    ++pos_;
    return text_.substr(start, std::min(pos_, text_.size()) - start);
  }

  static std::string decode_key(std::string_view raw) {
    if (raw.size() >= 2 && !raw.contains('\\')) return std::string(raw.substr(1, raw.size() - 2));
    // Escapes are rare in keys; let the real parser decode them.
    const auto parsed = nlohmann::json::parse(raw, nullptr, false);
    return parsed.is_string() ? parsed.get<std::string>() : std::string(raw);
  }

  std::string_view text_;
  std::unordered_map<std::string, std::size_t>& offsets_;
  std::vector<JsonPositions::Member>& members_;
  std::vector<Frame> stack_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string_view json_type_phrase(const nlohmann::ordered_json& value, JsonNumbers numbers) noexcept {
  using Type = nlohmann::ordered_json::value_t;
  const bool split = numbers == JsonNumbers::Split;
  switch (value.type()) {
    case Type::null: return "null";
    case Type::object: return "an object";
    case Type::array: return "an array";
    case Type::string: return "a string";
    case Type::boolean: return "a boolean";
    case Type::number_integer:
    case Type::number_unsigned: return split ? "an integer" : "a number";
    case Type::number_float: return split ? "a floating-point number" : "a number";
    case Type::binary: return "binary data";
    case Type::discarded: return "an invalid value";
  }
  return "a value";
}

std::string json_error_text(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

bool json_nested_deeper_than(std::string_view text, std::size_t max_depth) noexcept {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

TextPosition position_at(std::string_view text, std::size_t offset) noexcept {
  TextPosition position{.line = 1, .column = 1};
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++position.line;
      position.column = 1;
    } else {
      ++position.column;
    }
  }
  return position;
}

JsonPositions JsonPositions::scan(std::string_view text) {
  JsonPositions result;
  result.text_ = text;
  Scanner(text, result.offsets_, result.members_).run();
  return result;
}

std::optional<TextPosition> JsonPositions::find(const std::string& pointer) const {
  const auto it = offsets_.find(pointer);
  if (it == offsets_.end()) return std::nullopt;
  return position_at(text_, it->second);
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

}  // namespace hoshipal::text
