#include "cli/cli.hpp"

#include <fmt/format.h>

#include <future>
#include <istream>
#include <ostream>
#include <span>

#include "app/app_state.hpp"
#include "app/runtime.hpp"
#include "db/memory_tool.hpp"

namespace hoshipal::cli {

std::expected<void, std::string> HeadlessWindow::set_always_on_top(bool /*on*/) {
  return std::unexpected(std::string(kNoWindowText));
}
std::expected<void, std::string> HeadlessWindow::set_always_on_bottom(bool /*on*/) {
  return std::unexpected(std::string(kNoWindowText));
}

namespace {

using Args = std::span<const std::string>;

constexpr const char* kMainHelp = R"(Usage: hoshipal-cli <command> [arguments]

The HoshiPal core without the desktop window. It uses the same configuration file
and memory database as the application (found through the XDG base directories).

Commands:
  invoke <command> [<json-args>]   run one core command and print its JSON result
  serve                            answer JSON-line requests on stdin until it ends
  memory get|set|delete ...        read or change the memory table of the database

Run `hoshipal-cli <command> --help` for details.
Exit status: 0 success, 1 the command or the start failed, 2 wrong command line.
)";

constexpr const char* kInvokeHelp = R"(Usage: hoshipal-cli invoke <command> [<json-args>]

Starts the core exactly as the application does (configuration, memory store with a
new session, HTTP client), runs one command through the command router and waits for
it. <json-args> is a JSON object of the command's arguments (default {}).

On success the result is printed as compact JSON on stdout (exit 0); on failure the
error text is printed on stderr (exit 1). A start-up failure prints its error text,
for example "json error: missing key `tts` at line 1, column 1", and exits 1.
Window commands answer "window commands need the desktop window".

Commands:
)";

constexpr const char* kServeHelp = R"(Usage: hoshipal-cli serve

Starts the core once, then reads one JSON request per line from stdin:
  {"id": <any JSON>, "cmd": "<command>", "args": {...}}
and writes one JSON answer per line to stdout:
  {"id": <same>, "ok": <result>}   or   {"id": <same>, "error": "<text>"}
Async commands run concurrently and may answer out of order; the others run one at
a time in input order. A malformed line is answered with an error (id null when none
could be read) and the loop goes on. At end of input it waits for running commands,
then exits 0. A start-up failure prints its error text on stderr and exits 1.
)";

constexpr const char* kMemoryHelp = R"(Usage: hoshipal-cli memory get <key>
       hoshipal-cli memory set <key> <value>
       hoshipal-cli memory delete <key>

Reads or changes the memory table (key/value entries such as "user_profile") of the
application's database file, creating the file and its tables when missing. No
session is recorded.
  get      prints the value followed by a newline (exit 0); when there is no such
           entry, says so on stderr and exits 1
  set      stores <value> as given (text; not parsed) and the current time; replaces
           an existing entry
  delete   removes the entry; deleting an absent entry is not an error
)";

// Help is asked for in the first `positions` arguments only, so a value such as
// `memory set note --help` is stored, not taken for an option.
bool wants_help(Args args, std::size_t positions) {
  for (std::size_t i = 0; i < args.size() && i < positions; ++i) {
    if (args[i] == "--help" || args[i] == "-h") return true;
  }
  return false;
}

int usage_error(std::ostream& err, const std::string& text, std::string_view help_command) {
  err << "hoshipal-cli: " << text << " (see `hoshipal-cli " << help_command << "--help`)\n";
  return kExitUsage;
}

struct Core {
  XdgAppHandle app;
  Runtime runtime;
  std::unique_ptr<AppState> state;
  std::unique_ptr<Router> router;
  HeadlessWindow window;

  ~Core() {
    // Async tasks use the router and the state: let them finish first.
    runtime.join();
  }
};

// Builds the state as the application does; prints the start-up error and answers
// nothing when that fails.
std::unique_ptr<Core> start_core(CommandTable table, std::ostream& err) {
  auto core = std::make_unique<Core>();
  auto state = AppState::create(core->app);
  if (!state) {
    err << state.error().to_string() << '\n';
    return nullptr;
  }
  core->state = std::move(*state);
  core->router = std::make_unique<Router>(std::move(table), *core->state, core->app, core->runtime);
  return core;
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

int invoke(Args args, std::ostream& out, std::ostream& err) {
  CommandTable table = build_command_table();
  if (wants_help(args, 1)) {
    out << kInvokeHelp;
    for (const auto& name : table.names()) out << "  " << name << '\n';
    return kExitOk;
  }
  if (args.empty()) return usage_error(err, "invoke needs a command name", "invoke ");
  if (args.size() > 2) return usage_error(err, "invoke takes a command name and one JSON object", "invoke ");
  const std::string& name = args[0];
  if (table.find(name) == nullptr) {
    err << fmt::format("unknown command `{}` (`hoshipal-cli invoke --help` lists them)\n", name);
    return kExitFailed;
  }
  Json json_args = Json::object();
  if (args.size() == 2) {
    try {
      json_args = Json::parse(args[1]);
    } catch (const Json::exception& e) {
      std::string_view what = e.what();
      if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
      return usage_error(err, fmt::format("the arguments are not JSON: {}", what), "invoke ");
    }
    if (!json_args.is_object()) return usage_error(err, "the arguments must be a JSON object", "invoke ");
  }

  auto core = start_core(std::move(table), err);
  if (!core) return kExitFailed;
  std::promise<CommandResult> answer;
  auto answered = answer.get_future();
  core->router->dispatch(name, json_args, &core->window,
                         [&answer](CommandResult result) { answer.set_value(std::move(result)); });
  const CommandResult result = answered.get();
  if (!result) {
    err << result.error() << '\n';
    return kExitFailed;
  }
  out << dump(*result) << '\n';
  return kExitOk;
}

int serve_command(Args args, std::istream& in, std::ostream& out, std::ostream& err) {
  if (wants_help(args, args.size())) {
    out << kServeHelp;
    return kExitOk;
  }
  if (!args.empty()) return usage_error(err, "serve takes no arguments", "serve ");
  auto core = start_core(build_command_table(), err);
  if (!core) return kExitFailed;
  serve(*core->router, &core->window, in, out);
  return kExitOk;
}

int memory(Args args, std::ostream& out, std::ostream& err) {
  if (wants_help(args, 2)) {
    out << kMemoryHelp;
    return kExitOk;
  }
  if (args.empty()) return usage_error(err, "memory needs get, set or delete", "memory ");
  const std::string& action = args[0];
  const std::size_t expected = action == "set" ? 3 : 2;
  if (action != "get" && action != "set" && action != "delete") {
    return usage_error(err, fmt::format("unknown memory action `{}`", action), "memory ");
  }
  if (args.size() != expected) {
    return usage_error(err,
                       fmt::format("memory {} takes {}", action, action == "set" ? "<key> <value>" : "<key>"),
                       "memory ");
  }
  const XdgAppHandle app;
  const auto path = db::database_path(app);
  if (!path) {
    err << path.error().to_string() << '\n';
    return kExitFailed;
  }
  const std::string& key = args[1];
  if (action == "get") {
    const auto value = db::read_memory(*path, key);
    if (!value) {
      err << value.error().to_string() << '\n';
      return kExitFailed;
    }
    if (!value->has_value()) {
      err << fmt::format("no memory entry `{}`\n", key);
      return kExitFailed;
    }
    out << **value << '\n';
    return kExitOk;
  }
  if (action == "set") {
    if (const auto written = db::write_memory(*path, key, args[2]); !written) {
      err << written.error().to_string() << '\n';
      return kExitFailed;
    }
    return kExitOk;
  }
  if (const auto removed = db::delete_memory(*path, key); !removed) {
    err << removed.error().to_string() << '\n';
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << kMainHelp;
    return kExitUsage;
  }
  const std::string& command = args[0];
  const Args rest = Args(args).subspan(1);
  if (command == "--help" || command == "-h" || command == "help") {
    out << kMainHelp;
    return kExitOk;
  }
  if (command == "invoke") return invoke(rest, out, err);
  if (command == "serve") return serve_command(rest, in, out, err);
  if (command == "memory") return memory(rest, out, err);
  return usage_error(err, fmt::format("unknown command `{}`", command), "");
}

}  // namespace hoshipal::cli
