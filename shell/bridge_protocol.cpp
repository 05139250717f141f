/*
 * Turns the untyped JSON that the page posts into checked C++ values, or into an error text. A
 * message first passes the token check, then is sorted by kind into a core command or a shell
 * operation, with its arguments still raw. The per-operation readers then check those arguments,
 * each naming its operation in the errors. They hold no state and report bad input through
 * std::expected, testing a value's type before reading it because the JSON library's typed getters
 * throw on a mismatch.
 */
#include "bridge_protocol.hpp"

#include <fmt/format.h>

#include <random>

namespace hoshipal::shell {
namespace {

constexpr std::string_view kBadKindText = R"(malformed message: "kind" must be "invoke" or "shell")";

}  // namespace

std::expected<BridgeMessage, std::string> parse_bridge_message(Json message, std::string_view token) {
  if (!message.is_object()) return std::unexpected(std::string(kRefusedText));
  const auto tok = message.find("token");
  // The token comes before everything else, so a message without it learns nothing about which
  // kinds or operations exist. A missing, non-string or wrong token gets the same text.
  if (tok == message.end() || !tok->is_string() || tok->get_ref<const std::string&>() != token) {
    return std::unexpected(std::string(kRefusedText));
  }
  Json args = Json::object();
  // Moving is fine because `message` is this function's own copy and "args" is not looked at
  // again. A value that is not an object passes through here; the argument readers refuse it.
  if (auto it = message.find("args"); it != message.end() && !it->is_null()) args = std::move(*it);

  const auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string()) {
    return std::unexpected(std::string(kBadKindText));
  }
  if (*kind == "invoke") {
    const auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) {
      return std::unexpected(std::string("malformed message: the command name must be a string"));
    }
    return InvokeMessage{cmd->get<std::string>(), std::move(args)};
  }
  if (*kind == "shell") {
    const auto op = message.find("op");
    // A missing or non-string "op" takes the same path as an unknown one and is reported with an
    // empty name between the backticks.
    const auto parsed = (op != message.end() && op->is_string())
                            ? parse_shell_op(op->get_ref<const std::string&>())
                            : std::nullopt;
    if (!parsed) {
      const std::string name = (op != message.end() && op->is_string()) ? op->get<std::string>() : "";
      return std::unexpected("unknown shell operation `" + name + "`");
    }
    return ShellMessage{*parsed, std::move(args)};
  }
  return std::unexpected(std::string(kBadKindText));
}

std::string unknown_command_text(std::string_view cmd) {
  return "unknown command `" + std::string(cmd) + "`";
}

std::expected<bool, std::string> on_argument(ShellOp op, const Json& args) {
  const auto on = args.is_object() ? args.find("on") : args.end();
  // The object test must stay first, since `on` means nothing for other values. Nothing is
  // converted: 1 and "true" are refused.
  if (!args.is_object() || on == args.end() || !on->is_boolean()) {
    return std::unexpected(std::string(shell_op_name(op)) + ": argument `on` must be a boolean");
  }
  return on->get<bool>();
}

std::expected<std::optional<Shortcut>, std::string> shortcut_argument(const Json& args) {
  const std::string prefix(shell_op_name(ShellOp::PushToTalkSet));
  const auto it = args.is_object() ? args.find("shortcut") : args.end();
  if (!args.is_object() || it == args.end() || !it->is_string()) {
    return std::unexpected(prefix + ": argument `shortcut` must be a string");
  }
  auto shortcut = parse_shortcut(it->get_ref<const std::string&>());
  // The parser's own error does not name the operation, so the prefix is put in front of it.
  if (!shortcut) return std::unexpected(prefix + ": " + shortcut.error());
  return shortcut;
}

std::expected<std::vector<FileFilter>, std::string> dialog_open_filters(const Json& args) {
  const std::string kBad = "dialog.open: ";
  if (!args.is_object()) return std::unexpected(kBad + "the options must be an object");
  // Absent, null and false all mean a single file and pass; only true or another type is an error.
  if (auto m = args.find("multiple"); m != args.end() && !m->is_null()) {
    if (!m->is_boolean()) return std::unexpected(kBad + "`multiple` must be a boolean");
    if (m->get<bool>()) return std::unexpected(kBad + "only one file can be chosen");
  }
  std::vector<FileFilter> filters;
  if (auto f = args.find("filters"); f != args.end() && !f->is_null()) {
    if (!f->is_array()) return std::unexpected(kBad + "`filters` must be an array");
    for (const auto& item : *f) {
      const auto name = item.is_object() ? item.find("name") : item.end();
      const auto exts = item.is_object() ? item.find("extensions") : item.end();
      if (!item.is_object() || name == item.end() || !name->is_string() || exts == item.end() ||
          !exts->is_array()) {
        return std::unexpected(kBad + "each filter needs a `name` and an `extensions` array");
      }
      FileFilter filter{name->get<std::string>(), {}};
      for (const auto& ext : *exts) {
        const std::string* text = ext.is_string() ? &ext.get_ref<const std::string&>() : nullptr;
        // At most 16 characters. A null `text` clears `ok`, and the loop below then walks an empty
        // string instead of dereferencing it.
        bool ok = text != nullptr && !text->empty() && text->size() <= 16;
        for (const char c : ok ? *text : std::string()) {
          // ASCII ranges rather than isalnum, so the locale has no say. `.vrm` fails on its dot,
          // and `*` fails too, so no wildcard gets through.
          ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
        }
        if (!ok) return std::unexpected(kBad + "a filter extension must be letters and digits");
        filter.extensions.push_back(*text);
      }
      filters.push_back(std::move(filter));
    }
  }
  // Also reached for an empty "filters" array, so the result holds at least one filter. A filter
  // whose own extension list is empty is kept as it is.
  if (filters.empty()) filters.push_back(FileFilter{"Model", {"fbx", "vrm"}});
  return filters;
}

std::string new_bridge_token() {
  std::random_device rd;
  std::string token;
  // Each round adds eight hex digits, padded with zeros (0x2a gives `0000002a`), so four rounds
  // make a fixed 32 characters.
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", rd());
  return token;
}

}  // namespace hoshipal::shell
