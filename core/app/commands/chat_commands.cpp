#include "app/chat_turn.hpp"
#include "app/commands.hpp"

namespace hoshipal::commands {

void register_chat_commands(CommandTable& table) {
  add_command(table, CommandSpec{
                         .name = "send_text_message",
                         .args = {ArgSpec{.key = "text", .type = ArgType::String, .check = {}}},
                         .runs = RunsOn::Async,
                         .handler = [](CommandContext& ctx, const Json& args) -> CommandResult {
                           auto answer = chat_turn::send_text_message(
                               ctx.state, args.at("text").get_ref<const std::string&>());
                           if (!answer) return std::unexpected(std::move(answer.error()));
                           Json result = Json::object();
                           result["assistant_text"] = std::move(*answer);
                           return result;
                         },
                     });
}

}  // namespace hoshipal::commands
