// set_always_on_top and set_always_on_bottom: the core's own route to the window
// flags, through the window the router supplies (the calling page's).
#include "app/commands.hpp"

namespace hoshipal::commands {
namespace {

using WindowFlag = std::expected<void, std::string> (WindowOps::*)(bool);

Handler window_flag(std::string_view command, WindowFlag set) {
  return [command, set](CommandContext& ctx, const Json& args) -> CommandResult {
    if (ctx.window == nullptr) {
      return std::unexpected("command `" + std::string(command) +
                             "` needs a window, and this caller has none");
    }
    // Neither command reads or resets the other flag, and nothing is remembered.
    if (auto done = (ctx.window->*set)(args.at("on").get<bool>()); !done)
      return std::unexpected(done.error());
    return nullptr;
  };
}

}  // namespace

void register_window_commands(CommandTable& table) {
  for (const auto& [name, set] :
       {std::pair<std::string_view, WindowFlag>{"set_always_on_top", &WindowOps::set_always_on_top},
        std::pair<std::string_view, WindowFlag>{"set_always_on_bottom", &WindowOps::set_always_on_bottom}}) {
    add_command(table, CommandSpec{.name = std::string(name),
                                   .args = {ArgSpec{.key = "on", .type = ArgType::Boolean, .check = {}}},
                                   .runs = RunsOn::Ui,
                                   .handler = window_flag(name, set)});
  }
}

}  // namespace hoshipal::commands
