#pragma once

// Test support: the real command router over a fresh AppState in temporary
// directories, so command tests go through the same table, argument checks and
// sync/async dispatch as the page and hoshipal-cli. Header-only; link hoshipal_app.
//
//   CommandHarness h;
//   h.set_proxy_base(fakes.proxy_url());
//   auto answer = h.call("proxy_auth_request", {{"email", "a@b"}});  // waits for async ones

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "app/router.hpp"
#include "platform/temp_app_handle.hpp"
#include "support/poisoned_lock.hpp"

namespace hoshipal::testing {

class CommandHarness {
 public:
  CommandHarness() {
    auto created = AppState::create(app_);
    if (!created) throw std::runtime_error("AppState::create: " + created.error().to_string());
    state_ = std::move(*created);
    router_.emplace(build_command_table(), *state_, app_, runtime_);
  }
  ~CommandHarness() {
    runtime_.join();  // async tasks still running use the router
    router_.reset();
  }
  CommandHarness(const CommandHarness&) = delete;
  CommandHarness& operator=(const CommandHarness&) = delete;

  // Dispatches one command and waits (up to `limit`) for its answer. A name the
  // router does not know gives the text "<not recognised>".
  CommandResult call(std::string_view name, const Json& args = Json::object(),
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    if (!router_->dispatch(name, args, nullptr,
                           [promise](CommandResult r) { promise->set_value(std::move(r)); })) {
      return std::unexpected(std::string("<not recognised>"));
    }
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "no answer from " << name << " within " << limit.count() << " s";
      return std::unexpected(std::string("<no answer>"));
    }
    return future.get();
  }

  // Dispatches a command that runs on the calling thread (the configuration and window
  // commands) and fails the test unless it answered before dispatch returned.
  CommandResult call_now(std::string_view name, const Json& args = Json::object(),
                         WindowOps* window = nullptr) {
    std::optional<CommandResult> answer;
    if (!router_->dispatch(name, args, window, [&](CommandResult r) { answer = std::move(r); })) {
      return std::unexpected(std::string("<not recognised>"));
    }
    if (!answer) {
      ADD_FAILURE() << name << " did not answer before dispatch returned";
      return std::unexpected(std::string("<no answer>"));
    }
    return *answer;
  }

  // Where the proxy calls go (the configuration's `openai.base_url`).
  void set_proxy_base(std::string url) {
    auto cfg = state_->cfg.lock();
    if (!cfg) throw std::runtime_error(cfg.error());
    (*cfg)->openai.base_url = std::move(url);
  }

  void poison_cfg() { poison(state_->cfg); }

  [[nodiscard]] AppState& state() { return *state_; }
  [[nodiscard]] const TempAppHandle& app() const { return app_; }
  [[nodiscard]] const CommandTable& table() const { return router_->table(); }

 private:
  TempAppHandle app_;
  std::unique_ptr<AppState> state_;
  Runtime runtime_{8, 1};
  std::optional<Router> router_;
};

}  // namespace hoshipal::testing
