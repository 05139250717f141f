#include "app/router.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "text/json.hpp"

namespace hoshipal {

std::expected<Json, std::string> parse_message(std::string_view text) {
  if (text::json_nested_deeper_than(text, kMaxMessageDepth)) {
    return std::unexpected(fmt::format("nested deeper than {} levels", kMaxMessageDepth));
  }
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return std::unexpected(text::json_error_text(e.what()));
  }
}

std::expected<void, std::string> CommandTable::add(CommandSpec spec) {
  if (commands_.contains(spec.name))
    return std::unexpected(fmt::format("command `{}` is registered twice", spec.name));
  auto name = spec.name;
  commands_.emplace(std::move(name), std::move(spec));
  return {};
}

const CommandSpec* CommandTable::find(std::string_view name) const {
  const auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> names;
  names.reserve(commands_.size());
  for (const auto& [name, spec] : commands_) names.push_back(name);
  return names;
}

void add_command(CommandTable& table, CommandSpec spec) {
  if (auto added = table.add(std::move(spec)); !added) {
    // Two modules claiming one name is a build mistake; stop before serving anything.
    std::fprintf(stderr, "hoshipal: %s\n", added.error().c_str());
    std::abort();
  }
}

namespace {

std::string_view expected_phrase(ArgType type) {
  switch (type) {
    case ArgType::String: return "a string";
    case ArgType::Boolean: return "a boolean";
    case ArgType::Object: return "an object";
  }
  return "a value";
}

bool has_type(const Json& value, ArgType type) {
  switch (type) {
    case ArgType::String: return value.is_string();
    case ArgType::Boolean: return value.is_boolean();
    case ArgType::Object: return value.is_object();
  }
  return false;
}

// The first problem with `args` in parameter order, or an empty text.
std::string check_args(const CommandSpec& spec, const Json& args) {
  for (const auto& arg : spec.args) {
    const auto prefix = fmt::format("invalid args `{}` for command `{}`: ", arg.key, spec.name);
    const auto it = args.is_object() ? args.find(arg.key) : args.end();
    if (!args.is_object() || it == args.end())
      return prefix + fmt::format("missing required key `{}`", arg.key);
    if (!has_type(*it, arg.type)) {
      return prefix +
             fmt::format("expected {}, found {}", expected_phrase(arg.type), text::json_type_phrase(*it));
    }
    if (arg.check) {
      if (auto problem = arg.check(*it); !problem.empty()) return prefix + problem;
    }
  }
  return {};
}

// Runs a handler; nothing it throws gets past here.
CommandResult run(const CommandSpec& spec, CommandContext& context, const Json& args) {
  try {
    return spec.handler(context, args);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("internal error in command `{}`: {}", spec.name, e.what()));
  } catch (...) {
    return std::unexpected(fmt::format("internal error in command `{}`", spec.name));
  }
}

void answer(const Responder& respond, CommandResult result) noexcept {
  try {
    respond(std::move(result));
  } catch (...) {  // NOLINT(bugprone-empty-catch): the caller's responder failed; no one is left to tell
  }
}

}  // namespace

Router::Router(CommandTable table, AppState& state, const AppHandle& app, Runtime& runtime)
    : table_(std::move(table)), state_(state), app_(app), runtime_(runtime) {}

bool Router::dispatch(std::string_view name, const Json& args, WindowOps* window, const Responder& respond) {
  const CommandSpec* spec = table_.find(name);
  if (spec == nullptr) return false;
  try {
    if (auto problem = check_args(*spec, args); !problem.empty()) {
      answer(respond, std::unexpected(std::move(problem)));
      return true;
    }
    if (spec->runs == RunsOn::Ui) {
      CommandContext context{state_, app_, runtime_, window};
      answer(respond, run(*spec, context, args));
      return true;
    }
    boost::asio::post(runtime_.async_pool(), [this, spec, args = Json(args), window, respond]() noexcept {
      CommandContext context{state_, app_, runtime_, window};
      answer(respond, run(*spec, context, args));
    });
  } catch (const std::exception& e) {
    // Copying the arguments or queueing the task failed (out of memory and the like).
    answer(respond, std::unexpected(fmt::format("internal error in command `{}`: {}", spec->name, e.what())));
  }
  return true;
}

}  // namespace hoshipal
