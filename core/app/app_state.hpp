#pragma once

#include <memory>

#include "app/guarded.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "errors/errors.hpp"
#include "http/client.hpp"
#include "platform/app_handle.hpp"
#include "tts/tts_state.hpp"

namespace hoshipal {

// The one application state, built once at start-up and shared by every command.
// `client` is shared without a lock; `cfg`, `db` and `tts` each have their own.
// No code path holds two of these locks, and none is held across a network call.
struct AppState {
  std::shared_ptr<http::Client> client;
  Guarded<config::MirunelConfig> cfg;
  Guarded<db::Db> db;
  Guarded<tts::TtsState> tts;

  // Builds the state in a fixed order: configuration, memory store (new session),
  // HTTP client, empty speech state. The first failing step ends it with its error,
  // so a bad configuration leaves the database untouched.
  [[nodiscard]] static Result<std::unique_ptr<AppState>> create(const AppHandle& app);

  AppState(std::shared_ptr<http::Client> client_, config::MirunelConfig cfg_, db::Db db_);
};

}  // namespace hoshipal
