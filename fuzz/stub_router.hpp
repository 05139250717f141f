#pragma once

// The real command table with every handler replaced by a recorder, behind the real
// router: the argument extraction runs exactly as in the app (names, keys, types and
// the deeper checks such as the whole configuration record), but no command touches
// the network, the keychain, the speakers or the disk.

#include <atomic>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "app/router.hpp"
#include "app/runtime.hpp"
#include "fuzz_support.hpp"
#include "platform/temp_app_handle.hpp"

namespace hoshipal::fuzz {

class StubRouter {
 public:
  StubRouter() {
    auto state = AppState::create(app_);
    if (!state) {
      std::fprintf(stderr, "AppState::create: %s\n", state.error().to_string().c_str());
      std::abort();
    }
    state_ = std::move(*state);
    CommandTable stubs;
    for (const auto& name : real_.names()) {
      CommandSpec spec = *real_.find(name);
      const CommandSpec* declared = real_.find(name);
      spec.handler = [this, declared](CommandContext&, const Json& args) -> CommandResult {
        ++calls_;
        check_arguments(*declared, args);
        return Json(declared->name);
      };
      if (!stubs.add(std::move(spec))) std::abort();
    }
    router_ = std::make_unique<Router>(std::move(stubs), *state_, app_, runtime_);
  }
  ~StubRouter() { runtime_.join(); }
  StubRouter(const StubRouter&) = delete;
  StubRouter& operator=(const StubRouter&) = delete;

  [[nodiscard]] Router& router() { return *router_; }
  [[nodiscard]] const CommandTable& real_table() const { return real_; }
  // Handler calls so far.
  [[nodiscard]] int calls() const { return calls_.load(); }

 private:
  // A handler only ever sees every declared key with its declared type, accepted by
  // the key's own check. (A command without arguments reads none, so it may be handed
  // any value.)
  static void check_arguments(const CommandSpec& spec, const Json& args) {
    FUZZ_CHECK(spec.args.empty() || args.is_object(), spec.name,
               args.dump(-1, ' ', false, Json::error_handler_t::replace));
    for (const auto& arg : spec.args) {
      const auto it = args.find(arg.key);
      FUZZ_CHECK(it != args.end(), spec.name, arg.key);
      const bool typed = arg.type == ArgType::String    ? it->is_string()
                         : arg.type == ArgType::Boolean ? it->is_boolean()
                                                        : it->is_object();
      FUZZ_CHECK(typed, spec.name, arg.key);
      if (arg.check) FUZZ_CHECK(arg.check(*it).empty(), spec.name, arg.key);
    }
  }

  testing::TempAppHandle app_;
  std::unique_ptr<AppState> state_;
  Runtime runtime_{2, 1};
  CommandTable real_ = build_command_table();
  std::unique_ptr<Router> router_;
  std::atomic<int> calls_{0};
};

}  // namespace hoshipal::fuzz
