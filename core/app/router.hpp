#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "app/runtime.hpp"
#include "platform/app_handle.hpp"

namespace hoshipal {

using Json = nlohmann::ordered_json;

// Messages (a serve line, a page's call) nested deeper than this are refused before
// they are parsed: every recursive walk of a value (copying it for an async command,
// printing it) costs stack per level, and no command takes more than a few.
inline constexpr std::size_t kMaxMessageDepth = 64;

// Parses one message text. Errors: "nested deeper than 64 levels", or the parser's
// own text (naming line and column).
[[nodiscard]] std::expected<Json, std::string> parse_message(std::string_view text);

// A command's answer: its JSON result, or the one error text the page receives.
using CommandResult = std::expected<Json, std::string>;
// Called exactly once per dispatched command; for async commands on a pool thread.
using Responder = std::function<void(CommandResult)>;

enum class ArgType : std::uint8_t { String, Boolean, Object };
enum class RunsOn : std::uint8_t { Ui, Async };

struct ArgSpec {
  std::string key;
  ArgType type;
  // Optional deeper check of the value (e.g. a whole config record); returns the
  // problem's text, or an empty string when the value is acceptable.
  std::function<std::string(const Json&)> check;
};

// What the router hands a command besides its JSON arguments.
struct CommandContext {
  AppState& state;
  const AppHandle& app;
  Runtime& runtime;
  // The calling page's window. hoshipal-cli passes a stand-in whose operations answer
  // an error; treat null the same way ("window commands need the desktop window").
  WindowOps* window;
};

// `args` holds every declared key with its declared type, already checked.
using Handler = std::function<CommandResult(CommandContext&, const Json& args)>;

struct CommandSpec {
  std::string name;
  std::vector<ArgSpec> args;  // in parameter order
  RunsOn runs = RunsOn::Ui;
  Handler handler;
};

class CommandTable {
 public:
  // Registering a name twice is an error (returns the text naming it).
  [[nodiscard]] std::expected<void, std::string> add(CommandSpec spec);
  [[nodiscard]] const CommandSpec* find(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> names() const;

 private:
  std::map<std::string, CommandSpec, std::less<>> commands_;
};

// Adds `spec` to `table`. A name registered twice is a build mistake: the message
// goes to standard error and the program stops before it serves anything.
void add_command(CommandTable& table, CommandSpec spec);

// Every command the core implements, registered by its module.
[[nodiscard]] CommandTable build_command_table();

class Router {
 public:
  Router(CommandTable table, AppState& state, const AppHandle& app, Runtime& runtime);

  // Routes one message. Returns false (and does not call `respond`) for a name that
  // is not in the table, compared exactly. Otherwise `respond` is called once: before
  // dispatch returns for UI commands and argument errors, from the async pool for
  // async commands. Never throws. Async tasks use the router, so it must outlive them
  // (join the runtime before destroying it).
  bool dispatch(std::string_view name, const Json& args, WindowOps* window, const Responder& respond);

  [[nodiscard]] const CommandTable& table() const noexcept { return table_; }

 private:
  CommandTable table_;
  AppState& state_;
  const AppHandle& app_;
  Runtime& runtime_;
};

}  // namespace hoshipal
