#include <cmath>

#include "app/commands.hpp"
#include "tts/synthesis.hpp"
#include "tts/tts_state.hpp"

namespace hoshipal::commands {
namespace {

// Seconds to the microsecond: finer steps than any audio frame, and short numbers.
double microseconds(double seconds) { return std::round(seconds * 1e6) / 1e6; }

// [{"start": s, "duration": s, "viseme": "aa"}, ...], or null without a timeline.
Json visemes_json(const std::optional<std::vector<tts::VisemeSpan>>& visemes) {
  if (!visemes) return nullptr;
  Json spans = Json::array();
  for (const auto& span : *visemes) {
    Json entry = Json::object();
    entry["start"] = microseconds(span.start);
    entry["duration"] = microseconds(span.duration);
    entry["viseme"] = std::string(tts::viseme_name(span.viseme));
    spans.push_back(std::move(entry));
  }
  return spans;
}

}  // namespace

void register_tts_commands(CommandTable& table) {
  add_command(table, CommandSpec{
                         .name = "generate_tts_audio",
                         .args = {ArgSpec{.key = "text", .type = ArgType::String, .check = {}}},
                         .runs = RunsOn::Async,
                         .handler = [](CommandContext& ctx, const Json& args) -> CommandResult {
                           auto cfg = ctx.state.cfg.copy();
                           if (!cfg) return std::unexpected(cfg.error());
                           auto audio = tts::generate_speech_audio(
                               cfg->tts, args.at("text").get_ref<const std::string&>(), *ctx.state.client,
                               ctx.app, tts::platform_backend(), ctx.runtime.blocking_pool());
                           if (!audio) return std::unexpected(std::move(audio.error()));
                           Json result = Json::object();
                           result["audio_base64"] = std::move(audio->audio_base64);
                           result["mime_type"] = std::move(audio->mime_type);
                           return result;
                         },
                     });

  // The page's speech: the audio of generate_tts_audio and when which mouth shape is heard.
  add_command(table, CommandSpec{
                         .name = "generate_tts_speech",
                         .args = {ArgSpec{.key = "text", .type = ArgType::String, .check = {}}},
                         .runs = RunsOn::Async,
                         .handler = [](CommandContext& ctx, const Json& args) -> CommandResult {
                           auto cfg = ctx.state.cfg.copy();
                           if (!cfg) return std::unexpected(cfg.error());
                           auto speech = tts::generate_speech(
                               cfg->tts, args.at("text").get_ref<const std::string&>(), *ctx.state.client,
                               ctx.app, tts::platform_backend(), ctx.runtime.blocking_pool());
                           if (!speech) return std::unexpected(std::move(speech.error()));
                           Json result = Json::object();
                           result["audio_base64"] = std::move(speech->audio.audio_base64);
                           result["mime_type"] = std::move(speech->audio.mime_type);
                           result["visemes"] = visemes_json(speech->visemes);
                           return result;
                         },
                     });

  add_command(table, CommandSpec{
                         .name = "speak_text",
                         .args = {ArgSpec{.key = "text", .type = ArgType::String, .check = {}}},
                         .runs = RunsOn::Ui,
                         .handler = [](CommandContext& ctx, const Json& args) -> CommandResult {
                           // The two locks are taken one after the other, never together.
                           auto cfg = ctx.state.cfg.copy();
                           if (!cfg) return std::unexpected(cfg.error());
                           auto tts = ctx.state.tts.lock();
                           if (!tts) return std::unexpected(tts.error());
                           if (auto spoken = (*tts)->speak(args.at("text").get_ref<const std::string&>(),
                                                           cfg->tts.voice, cfg->tts.rate);
                               !spoken) {
                             return std::unexpected(std::move(spoken.error()));
                           }
                           return Json(nullptr);
                         },
                     });

  add_command(table, CommandSpec{
                         .name = "stop_speaking",
                         .args = {},
                         .runs = RunsOn::Ui,
                         .handler = [](CommandContext& ctx, const Json&) -> CommandResult {
                           auto tts = ctx.state.tts.lock();
                           if (!tts) return std::unexpected(tts.error());
                           (*tts)->stop();
                           return Json(nullptr);
                         },
                     });
}

}  // namespace hoshipal::commands
