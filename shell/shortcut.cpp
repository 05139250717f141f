/*
 * Turns a typed shortcut such as "alt+ctrl+space" into modifier bits plus a keysym name, and
 * writes that value back out as display text or as a portal trigger. Two constant tables serve
 * both directions, so a name added to one is parsed and shown alike. Parsing splits at the plus
 * signs, looks up the parts before the last as modifiers and the last as the key, and stops with
 * an error text at the first part that fails. The lock-key masks are worked out apart from this,
 * on plain numbers.
 */
#include "shortcut.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace hoshipal::shell {
namespace {

// Counted in bytes and checked before the text is quoted in a message, which also bounds the error
// texts: 64 pass, 65 do not.
constexpr std::size_t kMaxShortcutText = 64;

struct ModifierName {
  Modifier bit;
  std::string_view text;    // as shown and parsed
  std::string_view portal;  // in the portal's trigger
};
// Both writers walk this table, so its order is the order of the output: "Super+Shift+a" comes out
// as "Shift+Super+A".
constexpr std::array<ModifierName, 4> kModifiers{{
    {kCtrl, "Ctrl", "CTRL"},
    {kAlt, "Alt", "ALT"},
    {kShift, "Shift", "SHIFT"},
    {kSuper, "Super", "LOGO"},
}};

struct NamedKey {
  std::string_view text;
  std::string_view keysym;
  bool alone;  // may be used without Ctrl, Alt or Super
};
// The size must match the list: a larger number would compile and leave blank entries at the end.
constexpr std::array<NamedKey, 13> kNamedKeys{{
    {"Space", "space", false},
    {"Up", "Up", false},
    {"Down", "Down", false},
    {"Left", "Left", false},
    {"Right", "Right", false},
    {"Insert", "Insert", false},
    {"Delete", "Delete", false},
    {"Home", "Home", false},
    {"End", "End", false},
    {"PageUp", "Prior", false},
    {"PageDown", "Next", false},
    {"Pause", "Pause", true},
    {"ScrollLock", "Scroll_Lock", true},
}};

// Folds ASCII letters only, whatever the locale. The sizes are compared first because std::equal
// would otherwise read past a shorter `b`.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

// "F1" .. "F24" (any case) as its number, else 0.
int function_key_number(std::string_view text) {
  // At most two digits get through, so the sum below cannot overflow.
  if (text.size() < 2 || text.size() > 3 || (text[0] != 'F' && text[0] != 'f')) return 0;
  int n = 0;
  for (const char c : text.substr(1)) {
    if (c < '0' || c > '9') return 0;
    n = (n * 10) + (c - '0');
  }
  // A leading zero is refused, so "F09" is not a second spelling of "F9".
  return text[1] != '0' && n >= 1 && n <= 24 ? n : 0;
}

struct Key {
  std::string keysym;
  bool alone;
};

std::optional<Key> key_of(std::string_view text) {
  if (text.size() == 1) {
    const char c = text[0];
    if (c >= 'a' && c <= 'z') return Key{std::string(1, c), false};
    // Letters become lower-case keysyms, since Shift is a modifier bit of its own; "a" and "A"
    // thus give equal shortcuts.
    if (c >= 'A' && c <= 'Z') return Key{std::string(1, static_cast<char>(c - 'A' + 'a')), false};
    if (c >= '0' && c <= '9') return Key{std::string(1, c), false};
    return std::nullopt;
  }
  // Rebuilt from the number, so "f9" also yields "F9".
  if (const int f = function_key_number(text); f != 0) return Key{"F" + std::to_string(f), true};
  for (const auto& k : kNamedKeys) {
    if (equal_ignoring_case(k.text, text)) return Key{std::string(k.keysym), k.alone};
  }
  return std::nullopt;
}

// The text shown for a keysym name that key_of gave.
std::string key_text(const std::string& keysym) {
  for (const auto& k : kNamedKeys) {
    if (k.keysym == keysym) return std::string(k.text);
  }
  if (keysym.size() == 1 && keysym[0] >= 'a' && keysym[0] <= 'z') {
    return {static_cast<char>(keysym[0] - 'a' + 'A')};
  }
  // Digits and function keys are shown exactly as their keysym is spelled.
  return keysym;
}

}  // namespace

std::expected<std::optional<Shortcut>, std::string> parse_shortcut(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.size() > kMaxShortcutText) return std::unexpected(std::string("the shortcut is too long"));
  const std::string quoted = "`" + std::string(text) + "`";
  std::vector<std::string_view> parts;
  // Pushes at least one part, which parts.back() relies on; "Ctrl+" gives "Ctrl" and an empty
  // part.
  for (std::size_t start = 0;;) {
    const std::size_t plus = text.find('+', start);
    parts.push_back(
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Shortcut shortcut;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto* m = std::ranges::find_if(
        kModifiers, [&](const ModifierName& n) { return equal_ignoring_case(n.text, parts[i]); });
    if (m == kModifiers.end()) {
      return std::unexpected("`" + std::string(parts[i]) +
                             "` is not a modifier (Ctrl, Alt, Shift, Super) in the shortcut " + quoted);
    }
    if ((shortcut.modifiers & m->bit) != 0) {
      return std::unexpected("`" + std::string(m->text) + "` is named twice in the shortcut " + quoted);
    }
    shortcut.modifiers |= m->bit;
  }
  const std::string_view last = parts.back();
  if (last.empty()) return std::unexpected("the shortcut " + quoted + " has no key after its modifiers");
  // Without this check "Ctrl+Alt" would be reported as an unknown key `Alt`.
  if (std::ranges::any_of(kModifiers,
                          [&](const ModifierName& n) { return equal_ignoring_case(n.text, last); })) {
    return std::unexpected("the shortcut " + quoted + " has no key after its modifiers");
  }
  const auto key = key_of(last);
  if (!key) return std::unexpected("unknown key `" + std::string(last) + "` in the shortcut " + quoted);
  // Shift is left out on purpose of the mask: "Shift+A" is still typing, while "F9" passes with no
  // modifier.
  if (!key->alone && (shortcut.modifiers & (kCtrl | kAlt | kSuper)) == 0) {
    return std::unexpected(
        "the shortcut " + quoted +
        " needs Ctrl, Alt or Super: without one it would take the key from ordinary typing");
  }
  shortcut.key = key->keysym;
  return shortcut;
}

std::string shortcut_text(const Shortcut& shortcut) {
  std::string out;
  for (const auto& m : kModifiers) {
    if ((shortcut.modifiers & m.bit) != 0) out += std::string(m.text) + "+";
  }
  return out + key_text(shortcut.key);
}

std::string portal_trigger(const Shortcut& shortcut) {
  std::string out;
  for (const auto& m : kModifiers) {
    if ((shortcut.modifiers & m.bit) != 0) out += std::string(m.portal) + "+";
  }
  return out + shortcut.key;
}

std::vector<unsigned> lock_variants(unsigned base, unsigned caps_lock_mask, unsigned num_lock_mask) {
  std::vector<unsigned> out;
  for (const unsigned extra : {0U, caps_lock_mask, num_lock_mask, caps_lock_mask | num_lock_mask}) {
    const unsigned mask = base | extra;
    // With base 4, Caps Lock 2 and Num Lock 0 the candidates are 4, 6, 4, 6, and 4, 6 remain.
    if (std::ranges::find(out, mask) == out.end()) out.push_back(mask);
  }
  return out;
}

}  // namespace hoshipal::shell
