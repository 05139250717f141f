// The push-to-talk key through the desktop's GlobalShortcuts portal (xdg-desktop-portal),
// where no X11 display lets the program grab a key itself: a session (CreateSession), the
// one shortcut bound in it (BindShortcuts; the desktop may ask the user), and its Activated /
// Deactivated signals, and its ShortcutsChanged signal when the user gives the shortcut another
// trigger in the desktop's settings. Every portal call answers through a Request object's
// Response signal.

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gtk_util.hpp"
#include "push_to_talk_key.hpp"

namespace hoshipal::shell {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kShortcutId = "push-to-talk";
constexpr const char* kShortcutDescription = "HoshiPal: hold to talk";

struct VariantUnref {
  void operator()(GVariant* v) const noexcept {
    if (v != nullptr) g_variant_unref(v);
  }
};
using VariantRef = std::unique_ptr<GVariant, VariantUnref>;

// The trigger description the desktop gives the push-to-talk shortcut in a list of shortcuts
// (a(sa{sv}), as BindShortcuts answers and ShortcutsChanged tells); nullopt when the list does
// not describe it.
std::optional<std::string> trigger_in(GVariant* shortcuts) {
  std::optional<std::string> found;
  GVariantIter iter;
  g_variant_iter_init(&iter, shortcuts);
  const char* id = nullptr;
  GVariant* props = nullptr;
  while (g_variant_iter_loop(&iter, "(&s@a{sv})", &id, &props) != FALSE) {
    const char* trigger = nullptr;
    if (std::string_view(id) == kShortcutId &&
        g_variant_lookup(props, "trigger_description", "&s", &trigger) != FALSE) {
      found = trigger;
    }
  }
  return found;
}

class PortalPushToTalkKey final : public PushToTalkKey {
 public:
  PortalPushToTalkKey(OnEdge on_edge, OnChanged on_changed)
      : on_edge_(std::move(on_edge)),
        on_changed_(std::move(on_changed)),
        alive_(std::make_shared<PortalPushToTalkKey*>(this)) {}

  ~PortalPushToTalkKey() override {
    *alive_ = nullptr;  // answers still on their way find nobody
    close_session();
    if (bus_) {
      for (const guint id : {activated_id_, deactivated_id_, changed_id_, response_id_}) {
        if (id != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), id);
      }
    }
    if (pending_) pending_(std::unexpected(std::string("the program is ending")));
  }

  void bind(const std::optional<Shortcut>& shortcut, OnBound done) override {
    ++generation_;
    if (pending_) std::exchange(pending_, {})(std::unexpected(std::string("replaced by a newer shortcut")));
    pending_ = std::move(done);
    close_session();
    if (!shortcut) {
      finish(Json{{"state", "off"}, {"backend", "portal"}});
      return;
    }
    wanted_ = *shortcut;
    if (!connect()) return;
    // Whether the desktop offers the interface at all: its version property.
    call(kPortalPath, "org.freedesktop.DBus.Properties", "Get",
         g_variant_new("(ss)", kShortcutsInterface, "version"),
         [](PortalPushToTalkKey& s, GVariant*, GError* e) {
           if (e != nullptr) {
             s.finish(unavailable(std::string("the desktop offers no global shortcuts (") +
                                  kShortcutsInterface + "): " + e->message));
             return;
           }
           s.create_session();
         });
  }

 private:
  using Reply = void (*)(PortalPushToTalkKey&, GVariant* result, GError* error);
  // What a signal subscription holds: GDBus may still deliver a signal after its
  // unsubscription, until it frees this handle, and then nobody must be reached.
  using Weak = std::weak_ptr<PortalPushToTalkKey*>;
  static void forget(gpointer data) { delete static_cast<Weak*>(data); }
  static PortalPushToTalkKey* owner_of(gpointer data) {
    const auto owner = static_cast<Weak*>(data)->lock();
    return owner ? *owner : nullptr;
  }

  static Json unavailable(std::string reason) {
    return Json{{"state", "unavailable"}, {"reason", std::move(reason)}};
  }

  void finish(std::expected<Json, std::string> result) {
    if (pending_) std::exchange(pending_, {})(std::move(result));
  }

  bool connect() {
    if (bus_) return true;
    GError* raw = nullptr;
    bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    const GErrorPtr error(raw);
    if (!bus_) {
      finish(unavailable(std::string("no session bus: ") + (error ? error->message : "unknown error")));
      return false;
    }
    const auto subscribe = [&](const char* member, bool down) {
      return g_dbus_connection_signal_subscribe(
          bus_.get(), nullptr, kShortcutsInterface, member, kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          down ? on_activated : on_deactivated, new Weak(alive_), forget);
    };
    activated_id_ = subscribe("Activated", true);
    deactivated_id_ = subscribe("Deactivated", false);
    changed_id_ = g_dbus_connection_signal_subscribe(
        bus_.get(), nullptr, kShortcutsInterface, "ShortcutsChanged", kPortalPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_shortcuts_changed, new Weak(alive_), forget);
    return true;
  }

  // One method call of the portal; `reply` runs on the UI thread unless this object or its
  // bind has gone meanwhile.
  void call(const char* path, const char* interface, const char* method, GVariant* args, Reply reply) {
    struct Call {
      Weak owner;
      unsigned generation;
      Reply reply;
    };
    auto* pending = new Call{alive_, generation_, reply};
    g_dbus_connection_call(
        bus_.get(), kPortalName, path, interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Call> c(static_cast<Call*>(data));
          GError* raw = nullptr;
          const VariantRef result(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &raw));
          const GErrorPtr error(raw);
          const auto owner = c->owner.lock();
          if (!owner || *owner == nullptr || (*owner)->generation_ != c->generation) return;
          c->reply(**owner, result.get(), error.get());
        },
        pending);
  }

  // Starts a request: the Response signal of the Request object the portal creates for
  // `token` is watched before the call, so that it cannot come first.
  void expect_response(const std::string& token, Reply on_response) {
    std::string sender(g_dbus_connection_get_unique_name(bus_.get()) + 1);  // without the ':'
    for (char& ch : sender) {
      if (ch == '.') ch = '_';
    }
    const std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + token;
    if (response_id_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), response_id_);
    on_response_ = on_response;
    response_id_ = g_dbus_connection_signal_subscribe(
        bus_.get(), nullptr, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response_signal, new Weak(alive_), forget);
  }

  std::string next_token() { return "hoshipal" + std::to_string(++tokens_); }

  void create_session() {
    const std::string token = next_token();
    const std::string session_token = next_token();
    expect_response(token, [](PortalPushToTalkKey& s, GVariant* results, GError*) {
      const char* handle = nullptr;
      if (!g_variant_lookup(results, "session_handle", "&s", &handle) &&
          !g_variant_lookup(results, "session_handle", "&o", &handle)) {
        s.finish(std::unexpected(std::string("the desktop's portal answered without a session")));
        return;
      }
      s.session_ = handle;
      s.bind_shortcut();
    });
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(session_token.c_str()));
    call(kPortalPath, kShortcutsInterface, "CreateSession", g_variant_new("(a{sv})", &options), call_failed);
  }

  void bind_shortcut() {
    const std::string token = next_token();
    expect_response(token, [](PortalPushToTalkKey& s, GVariant* results, GError*) {
      std::string shown = shortcut_text(s.wanted_);
      const VariantRef shortcuts(g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
      if (shortcuts) {
        if (auto trigger = trigger_in(shortcuts.get()); trigger && !trigger->empty())
          shown = std::move(*trigger);
      }
      s.finish(Json{{"state", "on"}, {"shortcut", shown}, {"backend", "portal"}});
    });
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(kShortcutDescription));
    g_variant_builder_add(&props, "{sv}", "preferred_trigger",
                          g_variant_new_string(portal_trigger(wanted_).c_str()));
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&list, "(sa{sv})", kShortcutId, &props);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    call(kPortalPath, kShortcutsInterface, "BindShortcuts",
         g_variant_new("(oa(sa{sv})sa{sv})", session_.c_str(), &list, "", &options), call_failed);
  }

  static void call_failed(PortalPushToTalkKey& s, GVariant* /*result*/, GError* error) {
    if (error == nullptr) return;  // the answer follows as the request's Response
    s.on_response_ = nullptr;
    s.finish(std::unexpected(std::string("the desktop's portal refused the shortcut: ") + error->message));
  }

  static void on_response_signal(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/,
                                 const gchar* /*interface*/, const gchar* /*signal*/, GVariant* params,
                                 gpointer self) {
    auto* s = owner_of(self);
    if (s == nullptr) return;
    const Reply reply = std::exchange(s->on_response_, nullptr);
    if (reply == nullptr || g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})")) == FALSE) return;
    guint32 code = 0;
    GVariant* results = nullptr;
    g_variant_get(params, "(u@a{sv})", &code, &results);
    const VariantRef owned(results);
    if (code == 1) {
      s->finish(
          std::unexpected(std::string("the shortcut was not bound: the desktop's dialog was cancelled")));
    } else if (code != 0) {
      s->finish(std::unexpected(std::string("the desktop did not bind the shortcut")));
    } else {
      reply(*s, results, nullptr);
    }
  }

  static void on_edge_signal(GVariant* params, gpointer self, bool down) {
    auto* s = owner_of(self);
    if (s == nullptr) return;
    if (g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})")) == FALSE) return;
    const char* session = nullptr;
    const char* id = nullptr;
    g_variant_get(params, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
    if (s->session_.empty() || s->session_ != session || std::string_view(id) != kShortcutId) return;
    s->set_down(down);
  }
  static void on_activated(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/,
                           const gchar* /*interface*/, const gchar* /*signal*/, GVariant* params,
                           gpointer self) {
    on_edge_signal(params, self, true);
  }
  static void on_deactivated(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/,
                             const gchar* /*interface*/, const gchar* /*signal*/, GVariant* params,
                             gpointer self) {
    on_edge_signal(params, self, false);
  }

  // The user gave the shortcut another trigger (or took it away) in the desktop's settings.
  static void on_shortcuts_changed(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/,
                                   const gchar* /*interface*/, const gchar* /*signal*/, GVariant* params,
                                   gpointer self) {
    auto* s = owner_of(self);
    if (s == nullptr || g_variant_is_of_type(params, G_VARIANT_TYPE("(oa(sa{sv}))")) == FALSE) return;
    const char* session = nullptr;
    GVariant* shortcuts = nullptr;
    g_variant_get(params, "(&o@a(sa{sv}))", &session, &shortcuts);
    const VariantRef owned(shortcuts);
    if (s->session_.empty() || s->session_ != session) return;
    if (auto trigger = trigger_in(shortcuts)) s->on_changed_(*trigger);
  }

  void set_down(bool down) {
    if (down == down_) return;
    down_ = down;
    on_edge_(down);
  }

  void close_session() {
    on_response_ = nullptr;
    set_down(false);
    if (session_.empty() || !bus_) {
      session_.clear();
      return;
    }
    // Nobody waits for the answer: the session ends either way when the program does.
    g_dbus_connection_call(bus_.get(), kPortalName, session_.c_str(), "org.freedesktop.portal.Session",
                           "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    session_.clear();
  }

  OnEdge on_edge_;
  OnChanged on_changed_;
  std::shared_ptr<PortalPushToTalkKey*> alive_;  // cleared by the destructor
  GRef<GDBusConnection> bus_;
  guint activated_id_ = 0;
  guint deactivated_id_ = 0;
  guint changed_id_ = 0;
  guint response_id_ = 0;
  Reply on_response_ = nullptr;  // what the awaited Response continues with
  OnBound pending_;              // the unfinished bind's answer
  unsigned generation_ = 0;      // counts binds; answers of an older one are dropped
  unsigned tokens_ = 0;
  Shortcut wanted_;
  std::string session_;  // object path of the open session, or empty
  bool down_ = false;
};

}  // namespace

std::unique_ptr<PushToTalkKey> make_portal_push_to_talk_key(PushToTalkKey::OnEdge on_edge,
                                                            PushToTalkKey::OnChanged on_changed) {
  return std::make_unique<PortalPushToTalkKey>(std::move(on_edge), std::move(on_changed));
}

}  // namespace hoshipal::shell
