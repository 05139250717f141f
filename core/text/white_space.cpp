#include "text/white_space.hpp"

#include <utf8.h>

namespace hoshipal::text {
namespace {

bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U; }

}  // namespace

bool is_white_space(char32_t code_point) noexcept {
  switch (code_point) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return code_point >= 0x2000 && code_point <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) noexcept {
  auto begin = text.begin();
  const auto valid_end = utf8::find_invalid(begin, text.end());
  while (begin != valid_end) {
    auto next = begin;
    if (!is_white_space(utf8::unchecked::next(next))) break;
    begin = next;
  }
  auto end = text.end();
  while (end != begin) {
    // The last character is the lead byte before `end` and up to three continuation
    // bytes; anything that is not one well-formed sequence ends the trim.
    auto start = end - 1;
    for (int k = 0; k < 3 && start != begin && is_continuation(*start); ++k) --start;
    if (!utf8::is_valid(start, end) || !is_white_space(utf8::unchecked::peek_next(start))) break;
    end = start;
  }
  return {begin, end};
}

}  // namespace hoshipal::text
