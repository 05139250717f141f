#pragma once

// The push-to-talk key as text, without any toolkit: what the page sends ("Ctrl+Alt+Space"),
// what the X11 key grab needs (a keysym name and the lock-key variants of its modifiers) and
// what the desktop's GlobalShortcuts portal takes as a preferred trigger ("CTRL+ALT+space").

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hoshipal::shell {

enum Modifier : std::uint8_t {
  kCtrl = 1,
  kAlt = 2,
  kShift = 4,
  kSuper = 8,
};

struct Shortcut {
  std::uint8_t modifiers = 0;  // Modifier bits
  std::string key;             // the X keysym name: "space", "a", "F5", "Prior"
  bool operator==(const Shortcut&) const = default;
};

// The default push-to-talk key.
inline constexpr std::string_view kDefaultShortcut = "Ctrl+Alt+Space";

// Reads "Ctrl+Alt+Space": modifiers (Ctrl, Alt, Shift, Super; any letter case, any order,
// each once) and then one key: a letter, a digit, F1-F24, Space, an arrow key (Up, Down,
// Left, Right), Insert, Delete, Home, End, PageUp, PageDown, Pause or ScrollLock. Letters,
// digits, Space and the arrow and editing keys need Ctrl, Alt or Super, since without one the
// key would be taken from ordinary typing. Empty text means no shortcut (nullopt). Errors are
// the texts the settings show.
[[nodiscard]] std::expected<std::optional<Shortcut>, std::string> parse_shortcut(std::string_view text);

// The canonical text: "Ctrl+Alt+Space" (modifiers in the order Ctrl, Alt, Shift, Super).
[[nodiscard]] std::string shortcut_text(const Shortcut& shortcut);

// The portal's trigger text (XDG shortcuts format): "CTRL+ALT+space", Super as "LOGO".
[[nodiscard]] std::string portal_trigger(const Shortcut& shortcut);

// Every modifier state a grab of `base` must cover so that Caps Lock and Num Lock being on
// do not hide the key: base with each combination of the two lock masks, without repeats.
// A lock mask of 0 (no such key on the keyboard) adds nothing.
[[nodiscard]] std::vector<unsigned> lock_variants(unsigned base, unsigned caps_lock_mask,
                                                  unsigned num_lock_mask);

}  // namespace hoshipal::shell
