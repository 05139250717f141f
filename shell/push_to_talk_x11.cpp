// The push-to-talk key on X11: a passive grab of the key on the root window, for each
// state of Caps Lock and Num Lock, read through a GDK filter on the root window.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <utility>

#include "push_to_talk_key.hpp"

namespace hoshipal::shell {
namespace {

class X11PushToTalkKey final : public PushToTalkKey {
 public:
  X11PushToTalkKey(GdkDisplay* display, OnEdge on_edge)
      : display_(display),
        xdisplay_(gdk_x11_display_get_xdisplay(display)),
        root_(gdk_screen_get_root_window(gdk_display_get_default_screen(display))),
        on_edge_(std::move(on_edge)) {
    // Held keys then repeat as presses alone, without a release between them (GDK asks
    // for this too; the check in on_release covers servers that cannot do it).
    Bool supported = False;
    XkbSetDetectableAutoRepeat(xdisplay_, True, &supported);
    gdk_window_add_filter(root_, filter, this);
  }

  ~X11PushToTalkKey() override {
    ungrab();
    gdk_window_remove_filter(root_, filter, this);
  }

  void bind(const std::optional<Shortcut>& shortcut, OnBound done) override {
    ungrab();
    if (!shortcut) {
      done(Json{{"state", "off"}, {"backend", "x11"}});
      return;
    }
    const std::string text = shortcut_text(*shortcut);
    const KeySym keysym = XStringToKeysym(shortcut->key.c_str());
    const KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(xdisplay_, keysym);
    if (keycode == 0) {
      done(std::unexpected("the key of " + text + " is not on this keyboard"));
      return;
    }
    unsigned base = 0;
    if ((shortcut->modifiers & kCtrl) != 0) base |= ControlMask;
    if ((shortcut->modifiers & kShift) != 0) base |= ShiftMask;
    if ((shortcut->modifiers & kAlt) != 0) base |= modifier_mask(XK_Alt_L, Mod1Mask);
    if ((shortcut->modifiers & kSuper) != 0) base |= modifier_mask(XK_Super_L, Mod4Mask);
    const unsigned num_lock = XkbKeysymToModifiers(xdisplay_, XK_Num_Lock);

    // A key another client holds answers BadAccess, which arrives asynchronously: the trap
    // collects it (pop waits for the server) instead of GDK's handler ending the program.
    const Window root = GDK_WINDOW_XID(root_);
    masks_ = lock_variants(base, LockMask, num_lock);
    gdk_x11_display_error_trap_push(display_);
    for (const unsigned mask : masks_)
      XGrabKey(xdisplay_, keycode, mask, root, False, GrabModeAsync, GrabModeAsync);
    const int error = gdk_x11_display_error_trap_pop(display_);
    keycode_ = keycode;
    if (error != 0) {
      ungrab();
      done(std::unexpected(error == BadAccess
                               ? text + " is already taken by another program"
                               : text + " could not be grabbed (X error " + std::to_string(error) + ")"));
      return;
    }
    done(Json{{"state", "on"}, {"shortcut", text}, {"backend", "x11"}});
  }

 private:
  unsigned modifier_mask(KeySym keysym, unsigned fallback) const {
    const unsigned mask = XkbKeysymToModifiers(xdisplay_, keysym);
    return mask != 0 ? mask : fallback;
  }

  void ungrab() {
    if (keycode_ != 0) {
      const Window root = GDK_WINDOW_XID(root_);
      gdk_x11_display_error_trap_push(display_);
      for (const unsigned mask : masks_) XUngrabKey(xdisplay_, keycode_, mask, root);
      gdk_x11_display_error_trap_pop_ignored(display_);
      keycode_ = 0;
    }
    masks_.clear();
    set_down(false);
  }

  void set_down(bool down) {
    if (down == down_) return;  // the repeats of a held key
    down_ = down;
    on_edge_(down);
  }

  // Without detectable auto-repeat a held key sends release + press pairs with one time
  // stamp; such a release is not the end of the hold.
  bool is_repeat(const XKeyEvent& release) const {
    if (XEventsQueued(xdisplay_, QueuedAfterReading) == 0) return false;
    XEvent next;
    XPeekEvent(xdisplay_, &next);
    return next.type == KeyPress && next.xkey.keycode == release.keycode && next.xkey.time == release.time;
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent* /*event*/, gpointer self) {
    auto* s = static_cast<X11PushToTalkKey*>(self);
    const auto* e = static_cast<XEvent*>(native);
    if ((e->type != KeyPress && e->type != KeyRelease) || s->keycode_ == 0 ||
        e->xkey.keycode != s->keycode_) {
      return GDK_FILTER_CONTINUE;
    }
    // The release counts whatever modifiers are still held: they may go up first.
    if (e->type == KeyPress) {
      s->set_down(true);
    } else if (!s->is_repeat(e->xkey)) {
      s->set_down(false);
    }
    return GDK_FILTER_REMOVE;
  }

  GdkDisplay* display_;
  Display* xdisplay_;
  GdkWindow* root_;  // owned by GDK
  OnEdge on_edge_;
  KeyCode keycode_ = 0;  // 0 while nothing is grabbed
  std::vector<unsigned> masks_;
  bool down_ = false;
};

}  // namespace

std::unique_ptr<PushToTalkKey> make_push_to_talk_key(PushToTalkKey::OnEdge on_edge,
                                                     PushToTalkKey::OnChanged on_changed) {
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    return std::make_unique<X11PushToTalkKey>(display, std::move(on_edge));
  }
  return make_portal_push_to_talk_key(std::move(on_edge), std::move(on_changed));
}

}  // namespace hoshipal::shell
