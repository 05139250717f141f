// get_config and save_config: the page's view of the configuration record.
#include "app/commands.hpp"
#include "config/config.hpp"

namespace hoshipal::commands {
namespace {

CommandResult get_config(CommandContext& ctx, const Json& /*args*/) {
  auto cfg = ctx.state.cfg.copy();
  if (!cfg) return std::unexpected(cfg.error());
  return config::to_json(*cfg);
}

CommandResult save_config(CommandContext& ctx, const Json& args) {
  // The router already decoded "cfg" once as its argument check; this cannot fail
  // unless the two rule sets drift apart.
  auto cfg = config::from_json(args.at("cfg"));
  if (!cfg) return std::unexpected(cfg.error().to_string());
  // The file first: when writing fails, memory keeps the record the file still has.
  if (auto saved = config::save(ctx.app, *cfg); !saved) return std::unexpected(saved.error().to_string());
  auto guard = ctx.state.cfg.lock();
  if (!guard) return std::unexpected(guard.error());
  **guard = std::move(*cfg);
  return nullptr;
}

// The whole record is decoded as part of the argument check, so a bad one is
// rejected before anything is written.
std::string check_config(const Json& value) {
  auto cfg = config::from_json(value);
  return cfg ? std::string() : cfg.error().message();
}

}  // namespace

void register_config_commands(CommandTable& table) {
  add_command(table,
              CommandSpec{.name = "get_config", .args = {}, .runs = RunsOn::Ui, .handler = get_config});
  add_command(table,
              CommandSpec{.name = "save_config",
                          .args = {ArgSpec{.key = "cfg", .type = ArgType::Object, .check = check_config}},
                          .runs = RunsOn::Ui,
                          .handler = save_config});
}

}  // namespace hoshipal::commands
