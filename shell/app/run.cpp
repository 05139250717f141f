#include "run.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/app_state.hpp"
#include "app/router.hpp"
#include "app/runtime.hpp"
#include "platform/app_handle.hpp"
#include "shell.hpp"

extern "C" void hoshipal_page_register_resource(void);

namespace hoshipal {

int run() {
  hoshipal_page_register_resource();
  static const XdgAppHandle app;

  shell::ShellOptions options;
  options.page_resource_prefix = HOSHIPAL_PAGE_PREFIX;
  options.app = &app;
  options.setup = [](const AppHandle& handle) -> std::expected<shell::Dispatch, std::string> {
    auto state = AppState::create(handle);
    if (!state) return std::unexpected(state.error().to_string());
    // Never destroyed: when the window closes the process ends at once, and an async
    // command still waiting on the network must not be joined or see its state freed.
    auto* runtime = new Runtime();
    auto* router = new Router(build_command_table(), *state->release(), handle, *runtime);
    return shell::Dispatch(
        [router](std::string_view name, const Json& args, WindowOps* window, const Responder& respond) {
          return router->dispatch(name, args, window, respond);
        });
  };
  if (const char* v = std::getenv("HOSHIPAL_REPORT_READY"); v != nullptr && std::string_view(v) == "1") {
    options.on_page_loaded = [] {
      std::fputs("hoshipal: page loaded\n", stderr);
      std::fflush(stderr);
    };
  }

  const int status = shell::run_shell(std::move(options));
  // Skips static destructors and joins nothing: pool threads may still be inside a
  // network call, and the state they use is deliberately never freed.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace hoshipal
