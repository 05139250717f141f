// transcribe_audio: a recording from the page turned into text by the proxy service.

#include "app/commands.hpp"
#include "transcribe/transcribe.hpp"

namespace hoshipal::commands {
namespace {

// "req" must hold both fields as strings (other members are ignored); a problem is
// reported by the router before the command runs.
std::string check_transcribe_request(const Json& req) {
  for (const char* key : {"audio_base64", "mime_type"}) {
    const auto it = req.find(key);
    if (it == req.end()) return std::string("missing field `") + key + "`";
    if (!it->is_string()) return std::string("invalid type for `") + key + "`, expected a string";
  }
  return {};
}

CommandResult transcribe_audio(CommandContext& ctx, const Json& args) {
  auto cfg = ctx.state.cfg.copy();
  if (!cfg) return std::unexpected(cfg.error());
  const Json& req = args.at("req");
  const transcribe::TranscribeRequest request{req.at("audio_base64").get<std::string>(),
                                              req.at("mime_type").get<std::string>()};
  auto text = transcribe::transcribe_openai(*ctx.state.client, *cfg, request);
  if (!text) return std::unexpected(text.error().to_string());
  return Json(std::move(*text));
}

}  // namespace

void register_transcribe_commands(CommandTable& table) {
  add_command(
      table,
      CommandSpec{.name = "transcribe_audio",
                  .args = {ArgSpec{.key = "req", .type = ArgType::Object, .check = check_transcribe_request}},
                  .runs = RunsOn::Async,
                  .handler = transcribe_audio});
}

}  // namespace hoshipal::commands
