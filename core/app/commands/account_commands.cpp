// The proxy account commands: the credential store (run on the UI thread) and the
// account calls to the proxy service (run on the async pool).

#include "app/commands.hpp"
#include "proxy_auth/proxy_auth.hpp"
#include "text/white_space.hpp"

namespace hoshipal::commands {
namespace {

constexpr const char* kCredentialsRequired = "account_id/password required";

const std::string& text_arg(const Json& args, const char* key) {
  return args.at(key).get_ref<const std::string&>();
}

CommandResult failed(const MirunelError& error) { return std::unexpected(error.to_string()); }

// What the four account calls share: the configuration copied under its lock (released
// at once) and the proxy base URL resolved from it and the environment.
std::expected<std::string, std::string> open_proxy(CommandContext& ctx) {
  auto cfg = ctx.state.cfg.copy();
  if (!cfg) return std::unexpected(cfg.error());
  return proxy_auth::proxy_base_url(*cfg);
}

bool blank_credentials(const std::string& account_id, const std::string& password) {
  return text::is_blank(account_id) || password.empty();
}

CommandResult set_credentials(CommandContext& /*ctx*/, const Json& args) {
  const auto& account_id = text_arg(args, "accountId");
  const auto& password = text_arg(args, "password");
  if (blank_credentials(account_id, password)) return std::unexpected(std::string(kCredentialsRequired));
  if (auto stored = proxy_auth::set_credentials({account_id, password}); !stored)
    return failed(stored.error());
  return nullptr;
}

CommandResult clear_credentials(CommandContext& /*ctx*/, const Json& /*args*/) {
  if (auto cleared = proxy_auth::clear_credentials(); !cleared) return failed(cleared.error());
  return nullptr;
}

CommandResult get_account_status(CommandContext& /*ctx*/, const Json& /*args*/) {
  auto status = proxy_auth::account_status();
  if (!status) return failed(status.error());
  Json result = Json::object();
  result["has_credentials"] = status->has_credentials;
  result["account_id"] = status->account_id ? Json(*status->account_id) : Json(nullptr);
  return result;
}

CommandResult auth_request(CommandContext& ctx, const Json& args) {
  auto base = open_proxy(ctx);
  if (!base) return std::unexpected(base.error());
  if (auto sent = proxy_auth::request_email_code(*ctx.state.client, *base, text_arg(args, "email")); !sent) {
    return failed(sent.error());
  }
  return nullptr;
}

CommandResult auth_verify_and_store(CommandContext& ctx, const Json& args) {
  auto base = open_proxy(ctx);
  if (!base) return std::unexpected(base.error());
  const auto& password = text_arg(args, "password");
  auto account_id = proxy_auth::verify_email_code_and_create_account(
      *ctx.state.client, *base, text_arg(args, "email"), text_arg(args, "code"), password);
  if (!account_id) return failed(account_id.error());
  // Stored only now that the service has created the account; an empty id is stored
  // and returned as it came (it then reads as no account).
  if (auto stored = proxy_auth::set_credentials({*account_id, password}); !stored)
    return failed(stored.error());
  return Json(std::move(*account_id));
}

CommandResult login_with_validation(CommandContext& ctx, const Json& args) {
  const auto& account_id = text_arg(args, "accountId");
  const auto& password = text_arg(args, "password");
  if (blank_credentials(account_id, password)) return std::unexpected(std::string(kCredentialsRequired));
  auto base = open_proxy(ctx);
  if (!base) return std::unexpected(base.error());
  const proxy_auth::ProxyCredentials record{account_id, password};
  if (auto valid = proxy_auth::validate_credentials(*ctx.state.client, *base, record); !valid) {
    return failed(valid.error());  // the stored record stays as it was
  }
  if (auto stored = proxy_auth::set_credentials(record); !stored) return failed(stored.error());
  return nullptr;
}

CommandResult validate_stored(CommandContext& ctx, const Json& /*args*/) {
  auto base = open_proxy(ctx);  // resolved before the keychain is read
  if (!base) return std::unexpected(base.error());
  auto credentials = proxy_auth::get_credentials();
  if (!credentials) return failed(credentials.error());
  if (!credentials->has_value()) return false;
  // Any failure of the call itself only means "not accepted".
  return proxy_auth::validate_credentials(*ctx.state.client, *base, **credentials).has_value();
}

ArgSpec string_arg(const char* key) { return ArgSpec{.key = key, .type = ArgType::String, .check = {}}; }

}  // namespace

void register_account_commands(CommandTable& table) {
  add_command(table, CommandSpec{.name = "proxy_set_credentials",
                                 .args = {string_arg("accountId"), string_arg("password")},
                                 .runs = RunsOn::Ui,
                                 .handler = set_credentials});
  add_command(
      table,
      CommandSpec{
          .name = "proxy_clear_credentials", .args = {}, .runs = RunsOn::Ui, .handler = clear_credentials});
  add_command(
      table,
      CommandSpec{
          .name = "proxy_get_account_status", .args = {}, .runs = RunsOn::Ui, .handler = get_account_status});
  add_command(table, CommandSpec{.name = "proxy_auth_request",
                                 .args = {string_arg("email")},
                                 .runs = RunsOn::Async,
                                 .handler = auth_request});
  add_command(table, CommandSpec{.name = "proxy_auth_verify_and_store",
                                 .args = {string_arg("email"), string_arg("code"), string_arg("password")},
                                 .runs = RunsOn::Async,
                                 .handler = auth_verify_and_store});
  add_command(table, CommandSpec{.name = "proxy_login_with_validation",
                                 .args = {string_arg("accountId"), string_arg("password")},
                                 .runs = RunsOn::Async,
                                 .handler = login_with_validation});
  add_command(
      table,
      CommandSpec{
          .name = "proxy_validate_stored", .args = {}, .runs = RunsOn::Async, .handler = validate_stored});
}

}  // namespace hoshipal::commands
