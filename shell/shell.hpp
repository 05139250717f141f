#pragma once

// The desktop shell's whole surface towards the rest of the program.
//
// It names no toolkit type; GTK 3 + WebKitGTK (shell_app.cpp and friends) implements it.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/router.hpp"
#include "platform/app_handle.hpp"

namespace hoshipal::shell {

// One window of the compiled-in application configuration.
struct WindowConfig {
  std::string label;
  std::string title;
  int width = 0;  // inner size, logical pixels
  int height = 0;
  bool transparent = false;  // window and page background transparent
  bool decorations = true;
  bool resizable = true;
  bool always_on_top = false;  // at creation
  bool visible = true;
  bool focused = true;
  std::string url;  // the page the window shows
};

// The window "main": "HoshiPal", 380 x 520, transparent, undecorated, resizable,
// not always on top, visible and focused, showing app://localhost/index.html.
[[nodiscard]] WindowConfig main_window_config();

inline constexpr std::string_view kApplicationId = "com.ranvelle.hoshipal";
// Origin of the embedded page; the only origin whose messages are served.
inline constexpr std::string_view kAppOrigin = "app://localhost";

// Operations the shell offers the page directly (not core commands).
enum class ShellOp : std::uint8_t {
  StartDragging,
  SetAlwaysOnTop,
  Close,
  DialogOpen,
  AutostartGet,
  AutostartSet,
  EventsNext,
  TraySetMuted,
  SetInputRegion,
  Capabilities,
  PushToTalkSet,
};

// "window.startDragging", "window.setAlwaysOnTop", "window.close", "dialog.open",
// "autostart.get", "autostart.set", "events.next", "tray.setMuted", "window.setInputRegion",
// "window.capabilities", "pushToTalk.set".
[[nodiscard]] std::optional<ShellOp> parse_shell_op(std::string_view name);
[[nodiscard]] std::string_view shell_op_name(ShellOp op);
// The per-window permission set. "main" may use exactly the operations above;
// any other window label may use none. (Always-at-bottom is not a page operation at
// all: the core command `set_always_on_bottom` is its only route.)
[[nodiscard]] bool is_permitted(std::string_view window_label, ShellOp op);

// Routes one core command; same contract as Router::dispatch (false = unknown name,
// otherwise `respond` is called exactly once, possibly from a pool thread).
using Dispatch =
    std::function<bool(std::string_view name, const Json& args, WindowOps* window, Responder respond)>;
// Builds the application state once the window exists. On failure returns the
// display text of the error; the shell then ends the program without serving a command.
using SetupHook = std::function<std::expected<Dispatch, std::string>(const AppHandle& app)>;

struct ShellOptions {
  std::string application_id{kApplicationId};
  WindowConfig window = main_window_config();
  // GResource path under which the page files lie ("/index.html" is at
  // `<prefix>/index.html`). The caller registers the resource bundle first.
  std::string page_resource_prefix;
  const AppHandle* app = nullptr;  // must outlive run_shell()
  SetupHook setup;
  // Optional; called on the UI thread each time the main frame finishes loading.
  std::function<void()> on_page_loaded;
};

// Runs the shell until its window closes. Returns the exit status: 0 after the
// window closed, non-zero after a fatal start failure (whose text went to stderr).
// Must be called on the process's main thread, once.
//
// Environment (read once at start):
//   HOSHIPAL_MOCK_CAPTURE=1  WebKit's mock capture devices instead of real ones
//                            (end-to-end tests only)
//   HOSHIPAL_DEVTOOLS=1      enables the web inspector (right click, Inspect Element)
//                            and copies the page's console messages to stdout
[[nodiscard]] int run_shell(ShellOptions options);

}  // namespace hoshipal::shell
