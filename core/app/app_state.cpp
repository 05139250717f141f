#include "app/app_state.hpp"

#include <cstdio>

namespace hoshipal {

AppState::AppState(std::shared_ptr<http::Client> client_, config::MirunelConfig cfg_, db::Db db_)
    : client(std::move(client_)),
      cfg(std::move(cfg_), "cfg lock poisoned"),
      db(std::move(db_), "db lock poisoned"),
      tts(tts::TtsState{}, "tts lock poisoned") {}

Result<std::unique_ptr<AppState>> AppState::create(const AppHandle& app) {
  // Fixed order: a bad configuration stops the start before the database is touched.
  // Where a start moved an unreadable configuration file is said once, on stderr.
  auto cfg = config::load_or_create(app, [](std::string_view text) {
    std::fprintf(stderr, "hoshipal: %.*s\n", static_cast<int>(text.size()), text.data());
  });
  if (!cfg) return std::unexpected(cfg.error());
  auto db = db::Db::open(app);
  if (!db) return std::unexpected(db.error());
  auto client = http::Client::create(http::Timeouts::from_environment());
  if (!client) return std::unexpected(client.error());
  return std::make_unique<AppState>(std::move(*client), std::move(*cfg), std::move(*db));
}

}  // namespace hoshipal
