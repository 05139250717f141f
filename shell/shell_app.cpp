// The GTK 3 + WebKitGTK backend of shell.hpp: the application, the window "main",
// its web view, the IPC bridge and the shell operations.
//
// Threads: everything here runs on the UI (GTK main) thread, except Responder calls
// for async commands, which arrive on pool threads and only serialise the answer
// and hand it to the main loop (PendingReply).

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "autostart.hpp"
#include "bridge_protocol.hpp"
#include "errors/errors.hpp"
#include "gtk_util.hpp"
#include "input_region.hpp"
#include "input_shape.hpp"
#include "os/files.hpp"
#include "push_to_talk_key.hpp"
#include "scheme_handlers.hpp"
#include "schemes.hpp"
#include "shell.hpp"
#include "window_placement.hpp"

extern "C" void hoshipal_shell_register_resource(void);

namespace hoshipal::shell {
namespace {

constexpr const char* kHandlerName = "hoshipal";
constexpr const char* kRuntimeScriptResource = "/com/ranvelle/hoshipal/shell/runtime_script.js";
constexpr gint64 kShutdownWait = gint64{3} * G_USEC_PER_SEC;
// A drag moves the window many times a second; the position is written once it rests.
constexpr guint kPlacementSaveDelayMs = 400;

bool env_flag(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}

// --- answering the page -------------------------------------------------------------

// One answer on its way to the main loop. Owns a reference to the reply and to the
// JavaScript context the answer value is built in; both are released on the UI thread.
// `text` is compact JSON when ok, else the plain error text.
struct Answer {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  bool ok;
  std::string text;
};

// The value goes as JSON text, which the page runtime parses: WebKit's own conversion
// of a reply object does not keep the order of its keys.
void return_json(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& json) {
  GRef<JSCValue> value(jsc_value_new_string_from_bytes(
      context, GBytesRef(g_bytes_new_static(json.data(), json.size())).get()));
  webkit_script_message_reply_return_value(reply, value.get());
}

void deliver_answer(Answer* a) {
  if (a->ok) {
    return_json(a->reply, a->context, a->text);
  } else {
    webkit_script_message_reply_return_error_message(a->reply, a->text.c_str());
  }
  webkit_script_message_reply_unref(a->reply);
  g_object_unref(a->context);
  delete a;
}

// Answers waiting for the UI thread. The hand-over goes through this std::mutex rather
// than only through GLib's queue, so that thread checkers see it.
std::mutex g_answers_mutex;
std::deque<Answer*> g_answers;

gboolean deliver_answers(gpointer /*unused*/) {
  for (;;) {
    Answer* a = nullptr;
    {
      std::scoped_lock lock(g_answers_mutex);
      if (g_answers.empty()) return G_SOURCE_REMOVE;
      a = g_answers.front();
      g_answers.pop_front();
    }
    deliver_answer(a);
  }
}

// Queues an answer for the UI thread; delivered at once when called on the UI thread.
void post_answer(Answer* a) {
  {
    std::scoped_lock lock(g_answers_mutex);
    g_answers.push_back(a);
  }
  g_main_context_invoke(nullptr, deliver_answers, nullptr);
}

// The reply to one message, answered exactly once from any thread. If the last copy of
// the responder goes away unanswered, the page still gets a rejection.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() { answer(std::unexpected(std::string("the command ended without an answer"))); }

  void answer(const CommandResult& result) {
    if (answered_.exchange(true)) return;
    auto* a = new Answer{reply_, context_, result.has_value(), {}};
    if (result) {
      try {
        // Invalid UTF-8 from a peer becomes U+FFFD instead of an exception.
        a->text = result->dump(-1, ' ', false, Json::error_handler_t::replace);
      } catch (const std::exception& e) {
        a->ok = false;
        a->text = std::string("the answer could not be encoded: ") + e.what();
      }
    } else {
      a->text = result.error();
    }
    post_answer(a);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

void reject_now(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

// The operation's boolean argument `on`; when it is missing or not a boolean, the message
// is rejected here and the result is empty.
std::optional<bool> on_argument_or_reject(const ShellMessage& msg, WebKitScriptMessageReply* reply) {
  auto on = on_argument(msg.op, msg.args);
  if (!on) {
    reject_now(reply, on.error());
    return std::nullopt;
  }
  return *on;
}

void resolve_null(WebKitScriptMessageReply* reply, JSCContext* context) {
  return_json(reply, context, "null");
}

// $XDG_CONFIG_DIRS, highest priority first.
std::vector<std::filesystem::path> system_config_dirs() {
  std::vector<std::filesystem::path> dirs;
  for (const gchar* const* d = g_get_system_config_dirs(); *d != nullptr; ++d) dirs.emplace_back(*d);
  return dirs;
}

// The running program, so that the session starts this very build.
std::string program_path() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("hoshipal") : exe.string();
}

// --- the tray ------------------------------------------------------------------------

// Where no tray host (StatusNotifierWatcher) runs, libayatana-appindicator falls back to an
// XEmbed status icon. That kind of tray exists only on X11: elsewhere (Wayland) the status icon
// shows nothing and GTK logs a critical for it. This subtype of AppIndicator keeps the fallback
// to X11 displays; the indicator itself works wherever a tray host runs.
GtkStatusIcon* (*g_indicator_fallback)(AppIndicator*) = nullptr;  // AppIndicator's own

GtkStatusIcon* fallback_on_x11_only(AppIndicator* indicator) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || capabilities_of(G_OBJECT_TYPE_NAME(display), false).backend != "x11") {
    return nullptr;  // the indicator then simply has no icon until a tray host appears
  }
  return g_indicator_fallback != nullptr ? g_indicator_fallback(indicator) : nullptr;
}

GType tray_indicator_type() {
  static const GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "HoshipalTrayIndicator", sizeof(AppIndicatorClass),
      +[](gpointer klass, gpointer /*data*/) {
        auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
        g_indicator_fallback = indicator_class->fallback;  // copied from the parent class
        indicator_class->fallback = fallback_on_x11_only;
      },
      sizeof(AppIndicator), nullptr, G_TYPE_FLAG_NONE);
  return type;
}

// --- the shell -----------------------------------------------------------------------

class Shell final : public WindowOps {
 public:
  explicit Shell(ShellOptions options) : options_(std::move(options)), token_(new_bridge_token()) {}

  int run() {
    hoshipal_shell_register_resource();
    // NON_UNIQUE: every start is its own companion with its own window; no session
    // bus is needed, and a second start never silently hands over to the first.
    GRef<GtkApplication> app(gtk_application_new(options_.application_id.c_str(), G_APPLICATION_NON_UNIQUE));
    app_ = app.get();
    g_signal_connect(
        app.get(), "activate",
        G_CALLBACK(+[](GtkApplication*, gpointer self) { static_cast<Shell*>(self)->activate(); }), this);
    // No command line: GApplication would otherwise treat arguments as files to open.
    const int status = g_application_run(G_APPLICATION(app.get()), 0, nullptr);
    // Gone from the tray host at once, not only when the process ends.
    tray_.reset();
    push_to_talk_.reset();
    app_ = nullptr;
    shut_down_web_processes();
    return exit_status_ != 0 ? exit_status_ : status;
  }

  std::expected<void, std::string> set_always_on_top(bool on) override {
    if (window_ == nullptr) return std::unexpected(std::string("the window is closed"));
    gtk_window_set_keep_above(window_, on ? TRUE : FALSE);
    return {};
  }

  std::expected<void, std::string> set_always_on_bottom(bool on) override {
    if (window_ == nullptr) return std::unexpected(std::string("the window is closed"));
    gtk_window_set_keep_below(window_, on ? TRUE : FALSE);
    return {};
  }

 private:
  // Local storage reaches its database in WebKit's network process a moment after the
  // page wrote it. Dropping the web context ends the website data session, which
  // writes everything out; the helpers then end by themselves. Waiting for that (at
  // most kShutdownWait) keeps a value written just before closing from being lost.
  void shut_down_web_processes() {
    context_.reset();
    const gint64 deadline = g_get_monotonic_time() + kShutdownWait;
    while (has_child_processes() && g_get_monotonic_time() < deadline) {
      // Bounded: a source that is always ready must not keep us here.
      for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE) != FALSE; ++i) {
      }
      g_usleep(10'000);
    }
  }

  static bool has_child_processes() {
    GString_ tasks_dir(g_strdup_printf("/proc/%d/task", static_cast<int>(getpid())));
    GDir* dir = g_dir_open(tasks_dir.get(), 0, nullptr);
    if (dir == nullptr) return false;
    bool any = false;
    while (const char* tid = g_dir_read_name(dir)) {
      GString_ path(g_strdup_printf("%s/%s/children", tasks_dir.get(), tid));
      gchar* children = nullptr;
      if (g_file_get_contents(path.get(), &children, nullptr, nullptr) != FALSE) {
        any = any || children[0] != '\0';
        g_free(children);
      }
    }
    g_dir_close(dir);
    return any;
  }

  void fail(const std::string& text) {
    std::fprintf(stderr, "hoshipal: the setup hook failed: %s\n", text.c_str());
    std::fflush(stderr);
    exit_status_ = 1;
    if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
    g_application_quit(G_APPLICATION(app_));
  }

  void activate() {
    if (window_ != nullptr) return;
    // Website data (local storage) lives in the per-user data directory.
    const AppHandle& app = *options_.app;
    const auto data_dir = app.app_data_dir();
    const auto cache_dir = app.app_cache_dir();
    if (!data_dir || !cache_dir) {
      fail(MirunelError::shell_path(data_dir ? cache_dir.error() : data_dir.error()).to_string());
      return;
    }
    placement_path_ = *data_dir / kPlacementFileName;
    create_window((*data_dir / "webview").string(), (*cache_dir / "webview").string());
    create_tray(*cache_dir);

    // The window exists and the page is loading; now the application state.
    std::expected<Dispatch, std::string> dispatch = std::unexpected(std::string("no setup hook"));
    if (options_.setup) dispatch = options_.setup(app);
    if (!dispatch) {
      fail(dispatch.error());
      return;
    }
    dispatch_ = std::move(*dispatch);
  }

  void create_window(const std::string& data_dir, const std::string& cache_dir) {
    const WindowConfig& cfg = options_.window;

    GRef<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
    context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    webkit_web_context_set_sandbox_enabled(context_.get(), TRUE);
    // One local page: no page cache or large memory caches are useful.
    webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_schemes(context_.get(), options_.page_resource_prefix);

    GRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kHandlerName,
                                                                           nullptr);
    g_signal_connect(content.get(), "script-message-with-reply-received::hoshipal", G_CALLBACK(on_message),
                     this);
    add_runtime_script(content.get());

    GRef<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_webgl(settings.get(), TRUE);
    webkit_settings_set_enable_webaudio(settings.get(), TRUE);
    webkit_settings_set_enable_media_stream(settings.get(), TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(settings.get(), FALSE);
    if (env_flag("HOSHIPAL_MOCK_CAPTURE"))
      webkit_settings_set_enable_mock_capture_devices(settings.get(), TRUE);
    devtools_ = env_flag("HOSHIPAL_DEVTOOLS");
    if (devtools_) {
      webkit_settings_set_enable_developer_extras(settings.get(), TRUE);
      webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), TRUE);
    }

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                              "user-content-manager", content.get(), "settings",
                                              settings.get(), nullptr));
    view_ = view;
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), this);

    GtkWidget* window = gtk_application_window_new(app_);
    window_ = GTK_WINDOW(window);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* s = static_cast<Shell*>(self);
                       s->save_placement_now();
                       s->window_ = nullptr;
                       s->view_ = nullptr;
                     }),
                     this);
    gtk_window_set_title(window_, cfg.title.c_str());
    gtk_window_set_default_size(window_, cfg.width, cfg.height);
    gtk_window_set_decorated(window_, cfg.decorations ? TRUE : FALSE);
    gtk_window_set_resizable(window_, cfg.resizable ? TRUE : FALSE);
    gtk_window_set_keep_above(window_, cfg.always_on_top ? TRUE : FALSE);
    set_icon();
    if (cfg.transparent) {
      // Both are needed: an RGBA visual for the toplevel and no window background; the
      // page's own transparent pixels then show the desktop (with a compositor on X11).
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)); rgba != nullptr) {
        gtk_widget_set_visual(window, rgba);
      }
      gtk_widget_set_app_paintable(window, TRUE);
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    restore_placement(cfg);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
    webkit_web_view_load_uri(view, cfg.url.c_str());
    if (cfg.visible) {
      gtk_widget_show_all(window);
      if (cfg.focused) {
        gtk_window_present(window_);
        gtk_widget_grab_focus(GTK_WIDGET(view));
      }
    }
  }

  // --- events for the page ---

  // The page keeps one events.next call open; the next event answers it. Events that come
  // while none is open wait here (a few at most: the page asks again at once).
  void wait_for_event(WebKitScriptMessageReply* reply, JSCContext* context) {
    auto waiter = std::make_shared<PendingReply>(reply, context);
    if (!events_.empty()) {
      waiter->answer(CommandResult(std::move(events_.front())));
      events_.pop_front();
      return;
    }
    if (event_waiter_) event_waiter_->answer(std::unexpected(std::string("events.next: superseded")));
    event_waiter_ = std::move(waiter);
  }

  void send_event(Json event) {
    if (event_waiter_) {
      auto waiter = std::move(event_waiter_);
      waiter->answer(CommandResult(std::move(event)));
      return;
    }
    constexpr std::size_t kMaxQueued = 32;
    if (events_.size() == kMaxQueued) events_.pop_front();
    events_.push_back(std::move(event));
  }

  // --- the push-to-talk key ---

  // The key is grabbed only once the page asks for it, with the shortcut it keeps.
  void bind_push_to_talk(const Json& args, WebKitScriptMessageReply* reply, JSCContext* context) {
    auto shortcut = shortcut_argument(args);
    if (!shortcut) {
      reject_now(reply, shortcut.error());
      return;
    }
    if (!push_to_talk_) {
      push_to_talk_ = make_push_to_talk_key(
          [this](bool down) {
            send_event(Json{{"type", down ? "pushToTalk.pressed" : "pushToTalk.released"}});
          },
          [this](const std::string& trigger) {
            send_event(Json{{"type", "pushToTalk.changed"}, {"shortcut", trigger}});
          });
    }
    auto pending = std::make_shared<PendingReply>(reply, context);
    push_to_talk_->bind(*shortcut, [pending](const CommandResult& state) { pending->answer(state); });
  }

  // --- the tray ---

  void create_tray(const std::filesystem::path& cache_dir) {
    // An indicator names its icon by theme name or by file; the app's icon is a resource,
    // so it goes to a file first (the theme name stays the fallback for an installed app).
    std::string icon(kApplicationId);
    const std::string resource = options_.page_resource_prefix + "/icon.png";
    if (GBytesRef bytes(g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
        bytes) {
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
      const auto path = cache_dir / "tray-icon.png";
      if (os::make_directories(cache_dir) &&
          os::write_file_atomically(path, std::string_view(data, size), 0644)) {
        icon = path.string();
      }
    }
    // Where no tray host runs, the indicator shows nothing and the app works as without it.
    // As app_indicator_new, with the tray's own type ("ApplicationStatus" is the category's name).
    tray_.reset(
        APP_INDICATOR(g_object_new(tray_indicator_type(), "id", options_.application_id.c_str(), "category",
                                   "ApplicationStatus", "icon-name", icon.c_str(), nullptr)));
    app_indicator_set_title(tray_.get(), options_.window.title.c_str());

    GtkWidget* menu = gtk_menu_new();
    const auto add = [&](const char* label, void (*on_activate)(GtkMenuItem*, gpointer)) {
      GtkWidget* item = gtk_menu_item_new_with_label(label);
      g_signal_connect(item, "activate", G_CALLBACK(on_activate), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    };
    add(
        "表示 / 非表示", +[](GtkMenuItem*, gpointer self) { static_cast<Shell*>(self)->toggle_visible(); });
    GtkWidget* mute = gtk_check_menu_item_new_with_label("ミュート");
    tray_mute_ = GTK_CHECK_MENU_ITEM(mute);
    tray_mute_handler_ =
        g_signal_connect(mute, "toggled", G_CALLBACK(+[](GtkCheckMenuItem* item, gpointer self) {
                           static_cast<Shell*>(self)->send_event(Json{
                               {"type", "tray.mute"}, {"on", gtk_check_menu_item_get_active(item) != FALSE}});
                         }),
                         this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mute);
    add(
        "設定を開く", +[](GtkMenuItem*, gpointer self) {
          auto* s = static_cast<Shell*>(self);
          s->show_window();
          s->send_event(Json{{"type", "tray.openSettings"}});
        });
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    add(
        "終了", +[](GtkMenuItem*, gpointer self) {
          auto* s = static_cast<Shell*>(self);
          if (s->window_ != nullptr) gtk_window_close(s->window_);
        });
    gtk_widget_show_all(menu);
    app_indicator_set_menu(tray_.get(), GTK_MENU(menu));  // the indicator keeps the menu
    app_indicator_set_status(tray_.get(), APP_INDICATOR_STATUS_ACTIVE);
  }

  void show_window() {
    if (window_ == nullptr) return;
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
  }

  void toggle_visible() {
    if (window_ == nullptr) return;
    if (gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE) {
      save_placement_now();
      gtk_widget_hide(GTK_WIDGET(window_));
    } else {
      restore_placement(options_.window);
      show_window();
    }
  }

  // --- position memory ---

  std::vector<Monitor> monitors() const {
    std::vector<Monitor> out;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle area{};
      gdk_monitor_get_workarea(m, &area);
      const char* model = gdk_monitor_get_model(m);
      out.push_back(Monitor{model != nullptr ? model : "", Rect{area.x, area.y, area.width, area.height},
                            gdk_monitor_is_primary(m) != FALSE});
    }
    return out;
  }

  void restore_placement(const WindowConfig& cfg) {
    // Where the compositor places windows (Wayland), a saved position cannot be used.
    if (!display_capabilities(GTK_WIDGET(window_)).position) return;
    auto text = os::read_file(placement_path_);
    if (!text) return;  // first start: the window manager places the window
    const auto monitor_list = monitors();
    if (const auto p = restored_position(placement_from_json(*text), monitor_list, cfg.width, cfg.height)) {
      gtk_window_move(window_, p->x, p->y);
    }
  }

  static gboolean on_configure(GtkWidget* /*widget*/, GdkEventConfigure* /*event*/, gpointer self) {
    auto* s = static_cast<Shell*>(self);
    s->note_placement();
    if (s->placement_timer_ == 0) {
      s->placement_timer_ = g_timeout_add(
          kPlacementSaveDelayMs,
          +[](gpointer me) -> gboolean {
            auto* shell = static_cast<Shell*>(me);
            shell->placement_timer_ = 0;
            shell->write_placement();
            return G_SOURCE_REMOVE;
          },
          s);
    }
    return FALSE;
  }

  // Takes the window's current position and monitor; written later by write_placement.
  void note_placement() {
    if (window_ == nullptr || gtk_widget_get_visible(GTK_WIDGET(window_)) == FALSE) return;
    // Wayland answers 0, 0 for every window: that would overwrite the position kept from X11.
    if (!display_capabilities(GTK_WIDGET(window_)).position) return;
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    gtk_window_get_position(window_, &x, &y);
    gtk_window_get_size(window_, &w, &h);
    const auto monitor_list = monitors();
    const Monitor* m = monitor_of(Rect{x, y, w, h}, monitor_list);
    if (m == nullptr) return;  // entirely off every monitor: keep the last good position
    placement_ = SavedPlacement{m->name, m->area, Point{x, y}};
  }

  void write_placement() {
    if (!placement_ || placement_ == written_placement_) return;
    // A position that cannot be written is only a convenience lost; the app goes on.
    if (!os::make_directories(placement_path_.parent_path())) return;
    if (os::write_file_atomically(placement_path_, placement_to_json(*placement_).dump() + "\n")) {
      written_placement_ = placement_;
    }
  }

  void save_placement_now() {
    if (placement_timer_ != 0) {
      g_source_remove(placement_timer_);
      placement_timer_ = 0;
    }
    note_placement();
    write_placement();
  }

  void set_icon() {
    const std::string path = options_.page_resource_prefix + "/icon.png";
    if (g_resources_get_info(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr, nullptr) ==
        FALSE) {
      return;
    }
    GRef<GdkPixbuf> icon(gdk_pixbuf_new_from_resource(path.c_str(), nullptr));
    if (icon) gtk_window_set_icon(window_, icon.get());
  }

  void add_runtime_script(WebKitUserContentManager* content) {
    GBytesRef bytes(g_resources_lookup_data(kRuntimeScriptResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    std::string source(data, size);
    while (!source.empty() && (source.back() == '\n' || source.back() == ' ' || source.back() == ';')) {
      source.pop_back();
    }
    // The token is hex, so it can be written into the script as it is.
    source += "(\"" + token_ + "\");\n";
    const gchar* allow[] = {"app://localhost/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);  // takes its own reference
    webkit_user_script_unref(script);
  }

  // --- signals ---

  static gboolean on_message(WebKitUserContentManager* /*manager*/, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<Shell*>(self)->handle_message(value, reply);
    return TRUE;
  }

  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    // The page shown must be our own; the token in the message proves the main frame.
    const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
    if (uri == nullptr || !is_app_origin_uri(uri) || jsc_value_is_object(value) == FALSE) {
      reject_now(reply, std::string(kRefusedText));
      return;
    }
    GString_ json(jsc_value_to_json(value, 0));
    std::expected<Json, std::string> message = std::unexpected(std::string("not JSON"));
    if (json) message = parse_message(json.get());
    json.reset();
    if (!message) {
      reject_now(reply, "malformed message: " + message.error());
      return;
    }
    auto parsed = parse_bridge_message(std::move(*message), token_);
    if (!parsed) {
      reject_now(reply, parsed.error());
      return;
    }
    JSCContext* context = jsc_value_get_context(value);
    if (auto* invoke = std::get_if<InvokeMessage>(&*parsed)) {
      handle_invoke(*invoke, reply, context);
    } else {
      handle_shell_op(std::get<ShellMessage>(*parsed), reply, context);
    }
  }

  void handle_invoke(const InvokeMessage& msg, WebKitScriptMessageReply* reply, JSCContext* context) {
    if (!dispatch_) {
      reject_now(reply, "the application is not ready");
      return;
    }
    auto pending = std::make_shared<PendingReply>(reply, context);
    Responder respond = [pending](CommandResult result) { pending->answer(result); };
    bool known = false;
    try {
      known = dispatch_(msg.cmd, msg.args, this, std::move(respond));
    } catch (const std::exception& e) {
      // The router promises not to throw; this keeps the main loop alive if it does.
      pending->answer(std::unexpected(std::string("internal error: ") + e.what()));
      return;
    }
    if (!known) pending->answer(std::unexpected(unknown_command_text(msg.cmd)));
  }

  void handle_shell_op(const ShellMessage& msg, WebKitScriptMessageReply* reply, JSCContext* context) {
    if (!is_permitted(options_.window.label, msg.op)) {
      reject_now(reply, std::string(shell_op_name(msg.op)) + " is not permitted for the window `" +
                            options_.window.label + "`");
      return;
    }
    if (window_ == nullptr) {
      reject_now(reply, "the window is closed");
      return;
    }
    switch (msg.op) {
      case ShellOp::StartDragging:
        start_dragging();
        resolve_null(reply, context);
        return;
      case ShellOp::SetAlwaysOnTop: {
        const auto on = on_argument_or_reject(msg, reply);
        if (!on) return;
        gtk_window_set_keep_above(window_, *on ? TRUE : FALSE);
        resolve_null(reply, context);
        return;
      }
      case ShellOp::Close:
        resolve_null(reply, context);
        // After this message's reply has gone out.
        g_idle_add(
            +[](gpointer self) -> gboolean {
              auto* s = static_cast<Shell*>(self);
              if (s->window_ != nullptr) gtk_window_close(s->window_);
              return G_SOURCE_REMOVE;
            },
            this);
        return;
      case ShellOp::DialogOpen: open_dialog(msg.args, reply, context); return;
      case ShellOp::EventsNext: wait_for_event(reply, context); return;
      case ShellOp::TraySetMuted: {
        const auto on = on_argument_or_reject(msg, reply);
        if (!on) return;
        if (tray_mute_ != nullptr) {
          g_signal_handler_block(tray_mute_, tray_mute_handler_);
          gtk_check_menu_item_set_active(tray_mute_, *on ? TRUE : FALSE);
          g_signal_handler_unblock(tray_mute_, tray_mute_handler_);
        }
        resolve_null(reply, context);
        return;
      }
      case ShellOp::SetInputRegion: {
        const auto rects = input_region_argument(msg.args);
        if (!rects) {
          reject_now(reply, rects.error());
          return;
        }
        if (!display_capabilities(GTK_WIDGET(window_)).input_region) {
          reject_now(reply,
                     "window.setInputRegion: this display cannot pass clicks through (no input shapes)");
          return;
        }
        apply_input_region(GTK_WIDGET(window_), *rects);
        resolve_after_next_frame(std::make_shared<PendingReply>(reply, context));
        return;
      }
      case ShellOp::Capabilities: {
        const DisplayCapabilities c = display_capabilities(GTK_WIDGET(window_));
        const Json answer{{"backend", c.backend},
                          {"inputRegion", c.input_region},
                          {"alwaysOnTop", c.always_on_top},
                          {"position", c.position}};
        return_json(reply, context, answer.dump());
        return;
      }
      case ShellOp::PushToTalkSet: bind_push_to_talk(msg.args, reply, context); return;
      case ShellOp::AutostartGet:
        return_json(reply, context,
                    autostart_enabled(g_get_user_config_dir(), system_config_dirs()) ? "true" : "false");
        return;
      case ShellOp::AutostartSet: {
        const auto on = on_argument_or_reject(msg, reply);
        if (!on) return;
        const auto dirs = system_config_dirs();
        if (auto set = set_autostart(*on, g_get_user_config_dir(), dirs, program_path()); !set) {
          reject_now(reply, set.error());
          return;
        }
        return_json(reply, context, autostart_enabled(g_get_user_config_dir(), dirs) ? "true" : "false");
        return;
      }
    }
  }

  // Answers once the window drew its next frame, which applied what was just changed (on Wayland
  // the input region goes to the compositor with the frame's commit), so that the page's promise
  // means "in force". A window that draws no frame (hidden) is answered after a short while.
  void resolve_after_next_frame(const std::shared_ptr<PendingReply>& pending) {
    constexpr guint kNoFrameMs = 250;
    using Held = std::shared_ptr<PendingReply>;  // one copy per way of answering
    GtkWidget* window = GTK_WIDGET(window_);
    if (GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
        clock != nullptr && gtk_widget_get_mapped(window) != FALSE) {
      // Connected after GDK's own handler, which commits the surface: this one runs after it.
      g_signal_connect_data(
          clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* c, gpointer held) {
            static_cast<Held*>(held)->get()->answer(nullptr);
            g_signal_handlers_disconnect_by_data(c, held);
          }),
          new Held(pending), +[](gpointer held, GClosure*) { delete static_cast<Held*>(held); },
          G_CONNECT_DEFAULT);
    }
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kNoFrameMs,
        +[](gpointer held) -> gboolean {
          static_cast<Held*>(held)->get()->answer(nullptr);
          return G_SOURCE_REMOVE;
        },
        new Held(pending), +[](gpointer held) { delete static_cast<Held*>(held); });
  }

  // Pointer presses on the page, so a drag can start with the press's own data.
  static gboolean on_button_press(GtkWidget* /*widget*/, GdkEventButton* event, gpointer self) {
    auto* s = static_cast<Shell*>(self);
    if (event->type == GDK_BUTTON_PRESS) {
      s->press_ = Press{true, event->button, event->x_root, event->y_root, event->time};
    }
    return FALSE;
  }

  static gboolean on_button_release(GtkWidget* /*widget*/, GdkEventButton* event, gpointer self) {
    auto* s = static_cast<Shell*>(self);
    if (event->button == s->press_.button) s->press_.held = false;
    return FALSE;
  }

  void start_dragging() {
    // Only while the primary button of the last press is still down; a click that
    // has already ended moves nothing. One press starts at most one drag.
    if (!press_.held || press_.button != GDK_BUTTON_PRIMARY) return;
    press_.held = false;
    gtk_window_begin_move_drag(window_, static_cast<gint>(press_.button), static_cast<gint>(press_.x_root),
                               static_cast<gint>(press_.y_root), press_.time);
  }

  void open_dialog(const Json& args, WebKitScriptMessageReply* reply, JSCContext* context) {
    const auto filters = dialog_open_filters(args);
    if (!filters) {
      reject_now(reply, filters.error());
      return;
    }
    if (dialog_) {
      reject_now(reply, "dialog.open: a file dialog is already open");
      return;
    }
    dialog_.reset(
        gtk_file_chooser_native_new("Open", window_, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr));
    auto* chooser = GTK_FILE_CHOOSER(dialog_.get());
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    for (const auto& f : *filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        // GTK 3 patterns are case-sensitive: "vrm" becomes "*.[vV][rR][mM]".
        std::string pattern = "*.";
        for (const char c : ext) {
          const auto lo = static_cast<char>(g_ascii_tolower(c));
          const auto up = static_cast<char>(g_ascii_toupper(c));
          pattern += lo == up ? std::string(1, c) : std::string{'[', lo, up, ']'};
        }
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    dialog_reply_ = std::make_shared<PendingReply>(reply, context);
    g_signal_connect(dialog_.get(), "response", G_CALLBACK(on_dialog_response), this);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog_.get()), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog_.get()));
  }

  static void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer self) {
    auto* s = static_cast<Shell*>(self);
    Json answer = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
      GString_ path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
      if (path) answer = std::string(path.get());
    }
    if (s->dialog_reply_) s->dialog_reply_->answer(CommandResult(std::move(answer)));
    s->dialog_reply_.reset();
    // Released from the loop: the dialog is still emitting this signal.
    g_idle_add(
        +[](gpointer d) -> gboolean {
          g_object_unref(d);
          return G_SOURCE_REMOVE;
        },
        s->dialog_.release());
  }

  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                                        gpointer /*self*/) {
    // Microphone only, for the app's own page; everything else (camera, screen,
    // geolocation, notifications, device lists, ...) is denied.
    bool allow = false;
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
      const char* uri = webkit_web_view_get_uri(view);
      allow = webkit_user_media_permission_is_for_audio_device(media) != FALSE &&
              webkit_user_media_permission_is_for_video_device(media) == FALSE &&
              webkit_user_media_permission_is_for_display_device(media) == FALSE && uri != nullptr &&
              is_app_origin_uri(uri);
    }
    if (allow) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer self) {
    auto* s = static_cast<Shell*>(self);
    if (event == WEBKIT_LOAD_FINISHED && s->options_.on_page_loaded) s->options_.on_page_loaded();
  }

  static gboolean on_context_menu(WebKitWebView* /*view*/, WebKitContextMenu* /*menu*/, GdkEvent* /*event*/,
                                  WebKitHitTestResult* /*hit*/, gpointer self) {
    // The browser menu (back, reload, ...) makes no sense in the companion window;
    // with the developer tools on it stays for "Inspect Element".
    return static_cast<Shell*>(self)->devtools_ ? FALSE : TRUE;
  }

  struct Press {
    bool held = false;
    guint button = 0;
    gdouble x_root = 0;
    gdouble y_root = 0;
    guint32 time = 0;
  };

  ShellOptions options_;
  std::string token_;
  std::filesystem::path placement_path_;
  std::optional<SavedPlacement> placement_;          // last noted position
  std::optional<SavedPlacement> written_placement_;  // what the file holds
  guint placement_timer_ = 0;
  GRef<AppIndicator> tray_;
  GtkCheckMenuItem* tray_mute_ = nullptr;  // owned by the tray's menu
  gulong tray_mute_handler_ = 0;
  std::unique_ptr<PushToTalkKey> push_to_talk_;  // created by the page's first pushToTalk.set
  std::deque<Json> events_;
  std::shared_ptr<PendingReply> event_waiter_;
  GtkApplication* app_ = nullptr;
  GRef<WebKitWebContext> context_;
  GtkWindow* window_ = nullptr;    // owned by GTK; null once destroyed
  WebKitWebView* view_ = nullptr;  // owned by the window
  Dispatch dispatch_;              // empty until the setup hook succeeded
  Press press_;
  GRef<GtkFileChooserNative> dialog_;
  std::shared_ptr<PendingReply> dialog_reply_;
  bool devtools_ = false;
  int exit_status_ = 0;
};

}  // namespace

int run_shell(ShellOptions options) {
  if (options.app == nullptr) {
    std::fprintf(stderr, "hoshipal: the shell was started without an application handle\n");
    return 1;
  }
  // WebKit's own switch, read by the web process it starts: page layers are painted by Skia on
  // the CPU rather than through GL. The page is small and repaints seldom (text, buttons; the
  // avatar is WebGL either way), while GL painting keeps glyph atlases and resource caches in
  // the web process: about 45 MiB of the window's memory with software GL. Set before any
  // thread exists; a value from the user's environment is kept.
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  Shell shell(std::move(options));
  return shell.run();
}

}  // namespace hoshipal::shell
