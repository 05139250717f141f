/*
 * Fixes the main window's startup settings and decides which shell operations a window may call. A
 * request's text name becomes a ShellOp through parse_shell_op, and is_permitted then answers for
 * that op and a window label. The two are independent: a name that parses says nothing about
 * permission.
 */
#include <array>
#include <utility>

#include "shell.hpp"

namespace hoshipal::shell {
namespace {

// Searched in both directions, so each op and each name should appear once; the first match wins.
// The size must follow the entries: too small fails to compile, too large leaves blank pairs that
// an empty name would match.
constexpr std::array<std::pair<ShellOp, std::string_view>, 11> kOpNames{{
    {ShellOp::StartDragging, "window.startDragging"},
    {ShellOp::SetAlwaysOnTop, "window.setAlwaysOnTop"},
    {ShellOp::Close, "window.close"},
    {ShellOp::DialogOpen, "dialog.open"},
    {ShellOp::AutostartGet, "autostart.get"},
    {ShellOp::AutostartSet, "autostart.set"},
    {ShellOp::EventsNext, "events.next"},
    {ShellOp::TraySetMuted, "tray.setMuted"},
    {ShellOp::SetInputRegion, "window.setInputRegion"},
    {ShellOp::Capabilities, "window.capabilities"},
    {ShellOp::PushToTalkSet, "pushToTalk.set"},
}};

}  // namespace

WindowConfig main_window_config() {
  WindowConfig w;
  w.label = "main";
  w.title = "HoshiPal";
  w.width = 380;
  w.height = 520;
  w.transparent = true;
  w.decorations = false;
  w.resizable = true;
  w.always_on_top = false;
  w.visible = true;
  w.focused = true;
  w.url = std::string(kAppOrigin) + "/index.html";
  return w;
}

std::optional<ShellOp> parse_shell_op(std::string_view name) {
  for (const auto& [op, text] : kOpNames) {
    if (text == name) return op;
  }
  return std::nullopt;
}

std::string_view shell_op_name(ShellOp op) {
  for (const auto& [o, text] : kOpNames) {
    if (o == op) return text;
  }
  // Not a name in the table, so parse_shell_op will not turn it back into an op.
  return "?";
}

bool is_permitted(std::string_view window_label, ShellOp op) {
  // Explicit per-window grants; a window without an entry may do nothing.
  if (window_label == "main") {
    // With no default, an op missing from these cases falls through to the final false.
    switch (op) {
      case ShellOp::StartDragging:
      case ShellOp::SetAlwaysOnTop:
      case ShellOp::Close:
      case ShellOp::DialogOpen:
      case ShellOp::AutostartGet:
      case ShellOp::AutostartSet:
      case ShellOp::EventsNext:
      case ShellOp::TraySetMuted:
      case ShellOp::SetInputRegion:
      case ShellOp::Capabilities:
      case ShellOp::PushToTalkSet: return true;
    }
  }
  return false;
}

}  // namespace hoshipal::shell
