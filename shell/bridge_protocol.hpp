#pragma once

// The message format between the injected runtime script (runtime_script.js) and the
// shell, without any toolkit: what the script posts and how the shell reads it.
//
//   {"token": T, "kind": "invoke", "cmd": "<core command>", "args": {...}}
//   {"token": T, "kind": "shell", "op": "window.setAlwaysOnTop", "args": {"on": true}}
//
// T is a random token the shell writes into the script it injects into the main frame
// of its own page. Other frames never see it, so a message without it did not come
// from the main frame's runtime and is refused.

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/router.hpp"
#include "shell.hpp"
#include "shortcut.hpp"

namespace hoshipal::shell {

struct InvokeMessage {
  std::string cmd;
  Json args;  // an absent or null "args" becomes {}
};

struct ShellMessage {
  ShellOp op;
  Json args;
};

using BridgeMessage = std::variant<InvokeMessage, ShellMessage>;

inline constexpr std::string_view kRefusedText =
    "message refused: it did not come from the main frame of the app's own page";

// Reads one posted message. Errors are the texts the page's promise rejects with.
[[nodiscard]] std::expected<BridgeMessage, std::string> parse_bridge_message(Json message,
                                                                             std::string_view token);

// The unknown-command text, e.g. "unknown command `get_confg`".
[[nodiscard]] std::string unknown_command_text(std::string_view cmd);

// Arguments of the switches (window.setAlwaysOnTop, autostart.set): {"on": boolean}.
[[nodiscard]] std::expected<bool, std::string> on_argument(ShellOp op, const Json& args);

// Arguments of pushToTalk.set: {"shortcut": "Ctrl+Alt+Space"}, "" for none.
[[nodiscard]] std::expected<std::optional<Shortcut>, std::string> shortcut_argument(const Json& args);

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot, letters and digits only
};

// Arguments of dialog.open: {"multiple"?: false, "filters"?: [{"name", "extensions"}]}.
// Without filters the one filter "Model" (fbx, vrm). Multiple selection is refused.
[[nodiscard]] std::expected<std::vector<FileFilter>, std::string> dialog_open_filters(const Json& args);

// A 32-character random hex token for the injected script.
[[nodiscard]] std::string new_bridge_token();

}  // namespace hoshipal::shell
