// UTF-8 through utfcpp (Debian libutfcpp-dev): its validation rejects overlong forms,
// surrogates and values above U+10FFFF, which is the rule every caller here wants.
#include "text/utf8.hpp"

#include <utf8.h>

namespace hoshipal::text {

bool is_valid_utf8(std::string_view text) noexcept { return utf8::is_valid(text.begin(), text.end()); }

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  auto it = bytes.begin();
  while (it != bytes.end()) {
    const auto bad = utf8::find_invalid(it, bytes.end());
    out.append(it, bad);
    if (bad == bytes.end()) break;
    out.append("\xEF\xBF\xBD");  // U+FFFD REPLACEMENT CHARACTER, one per bad byte
    it = bad + 1;
  }
  return out;
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  auto it = text.begin();
  std::size_t chars = 0;
  while (it != text.end() && chars < max_chars) {
    const auto valid_end = utf8::find_invalid(it, text.end());
    while (it != valid_end && chars < max_chars) {
      utf8::unchecked::next(it);
      ++chars;
    }
    if (it == valid_end && it != text.end() && chars < max_chars) {
      ++it;  // one bad byte, one character
      ++chars;
    }
  }
  return {text.begin(), it};
}

}  // namespace hoshipal::text
