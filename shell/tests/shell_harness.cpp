// The shell with the test fixture page instead of the product page, driven through
// standard input and output by shell_window_test (and bench/shell_bench.sh):
//   stdin:  one JSON string per line, the body of an async function the page runs
//   stdout: "loaded" when the page finished loading, "result <json>" per snippet,
//           where <json> is {"ok": true, "value": ...} or {"ok": false, "error": "..."}
// Besides the core's own commands it serves:
//   harness_next (async) the next snippet, or null at the end of input
//   harness_report {line} (UI) writes one result line
//   echo {text} (UI), echo_async {text} (async): answer `text`
//   echo_json {text} (UI): answers `text` parsed as JSON
//   record {text} (UI) remembers `text`; recorded (UI) answers everything remembered
// Usage: shell_harness [--label <window label>]
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/router.hpp"
#include "app/runtime.hpp"
#include "platform/app_handle.hpp"
#include "shell.hpp"

extern "C" void hoshipal_fixture_register_resource(void);

namespace hoshipal {
namespace {

std::mutex g_out_mutex;

void emit(const std::string& line) {
  std::scoped_lock lock(g_out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

CommandResult harness_next(CommandContext& /*ctx*/, const Json& /*args*/) {
  static std::mutex in_mutex;
  std::scoped_lock lock(in_mutex);
  std::string line;
  if (!std::getline(std::cin, line)) return nullptr;
  Json source = Json::parse(line, nullptr, false);
  if (!source.is_string())
    return std::unexpected(std::string("harness: a snippet line must be a JSON string"));
  return source;
}

std::mutex g_record_mutex;
std::vector<std::string> g_recorded;

void add_harness_commands(CommandTable& table) {
  const auto text_arg = std::vector<ArgSpec>{ArgSpec{.key = "text", .type = ArgType::String, .check = {}}};
  add_command(
      table, CommandSpec{.name = "harness_next", .args = {}, .runs = RunsOn::Async, .handler = harness_next});
  add_command(table, CommandSpec{.name = "harness_report",
                                 .args = {ArgSpec{.key = "line", .type = ArgType::String, .check = {}}},
                                 .runs = RunsOn::Ui,
                                 .handler = [](CommandContext&, const Json& args) -> CommandResult {
                                   emit("result " + args.at("line").get<std::string>());
                                   return nullptr;
                                 }});
  const Handler echo = [](CommandContext&, const Json& args) -> CommandResult { return args.at("text"); };
  add_command(table, CommandSpec{.name = "echo", .args = text_arg, .runs = RunsOn::Ui, .handler = echo});
  add_command(table,
              CommandSpec{.name = "echo_async", .args = text_arg, .runs = RunsOn::Async, .handler = echo});
  add_command(table, CommandSpec{.name = "echo_json",
                                 .args = text_arg,
                                 .runs = RunsOn::Ui,
                                 .handler = [](CommandContext&, const Json& args) -> CommandResult {
                                   Json value =
                                       Json::parse(args.at("text").get<std::string>(), nullptr, false);
                                   if (value.is_discarded()) return std::unexpected(std::string("not JSON"));
                                   return value;
                                 }});
  add_command(table, CommandSpec{.name = "record",
                                 .args = text_arg,
                                 .runs = RunsOn::Ui,
                                 .handler = [](CommandContext&, const Json& args) -> CommandResult {
                                   std::scoped_lock lock(g_record_mutex);
                                   g_recorded.push_back(args.at("text").get<std::string>());
                                   return nullptr;
                                 }});
  add_command(table, CommandSpec{.name = "recorded",
                                 .args = {},
                                 .runs = RunsOn::Ui,
                                 .handler = [](CommandContext&, const Json&) -> CommandResult {
                                   std::scoped_lock lock(g_record_mutex);
                                   return Json(g_recorded);
                                 }});
}

}  // namespace
}  // namespace hoshipal

int main(int argc, char** argv) {
  using namespace hoshipal;
  hoshipal_fixture_register_resource();
  static const XdgAppHandle app;

  shell::ShellOptions options;
  options.page_resource_prefix = "/com/ranvelle/hoshipal/fixture";
  options.app = &app;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--label") options.window.label = argv[i + 1];
  }
  options.setup = [](const AppHandle& handle) -> std::expected<shell::Dispatch, std::string> {
    auto state = AppState::create(handle);
    if (!state) return std::unexpected(state.error().to_string());
    CommandTable table = build_command_table();
    add_harness_commands(table);
    auto* runtime = new Runtime(4, 1);
    auto* router = new Router(std::move(table), *state->release(), handle, *runtime);
    return shell::Dispatch(
        [router](std::string_view name, const Json& args, WindowOps* window, const Responder& respond) {
          return router->dispatch(name, args, window, respond);
        });
  };
  options.on_page_loaded = [] { emit("loaded"); };
  const int status = shell::run_shell(std::move(options));
  // Not fflush(nullptr): that locks every stream, stdin included, and a pool thread may
  // sit in harness_next's read of stdin (holding its lock) when the window closes.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
