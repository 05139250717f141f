#pragma once

// The push-to-talk key: a shortcut held anywhere on the desktop, whichever window has the
// focus. Two backends behind one interface: a passive key grab on the X11 root window
// (push_to_talk_x11.cpp), and the desktop's org.freedesktop.portal.GlobalShortcuts portal
// over D-Bus where there is no X11 display (push_to_talk_portal.cpp). Names no toolkit type.
//
// Threads: created, bound and reporting on the UI (GTK main) thread only.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/router.hpp"
#include "shortcut.hpp"

namespace hoshipal::shell {

class PushToTalkKey {
 public:
  // The key went down (true) or up (false). A held key's auto-repeat adds no calls.
  using OnEdge = std::function<void(bool down)>;
  // The desktop gave the shortcut another trigger (the user changed it in the desktop's own
  // settings): its description as the desktop words it, "" when it now has none.
  using OnChanged = std::function<void(const std::string& trigger)>;
  // The state after a bind, as the page receives it:
  //   {"state": "on", "shortcut": "Ctrl+Alt+Space", "backend": "x11" | "portal"}
  //   {"state": "off", "backend": ...}
  //   {"state": "unavailable", "reason": "..."}
  // or the error text (the key is taken by another program, the desktop refused it).
  using OnBound = std::function<void(std::expected<Json, std::string>)>;

  PushToTalkKey() = default;
  PushToTalkKey(const PushToTalkKey&) = delete;
  PushToTalkKey& operator=(const PushToTalkKey&) = delete;
  virtual ~PushToTalkKey() = default;

  // Replaces the bound shortcut (nullopt: none); the old one is released first, and a key
  // held at that moment reports its release. `done` is called exactly once, at once or
  // later (the portal may ask the user); a newer bind answers an unfinished one with an error.
  virtual void bind(const std::optional<Shortcut>& shortcut, OnBound done) = 0;
};

// The backend for this desktop: the key grab on an X11 display (whose key only the program
// itself changes: `on_changed` is never called), else the portal.
[[nodiscard]] std::unique_ptr<PushToTalkKey> make_push_to_talk_key(PushToTalkKey::OnEdge on_edge,
                                                                   PushToTalkKey::OnChanged on_changed);

// The portal backend on the session bus. Where the bus or the portal is missing, every bind
// answers {"state": "unavailable", ...}.
[[nodiscard]] std::unique_ptr<PushToTalkKey> make_portal_push_to_talk_key(
    PushToTalkKey::OnEdge on_edge, PushToTalkKey::OnChanged on_changed);

}  // namespace hoshipal::shell
