#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.hpp"
#include "platform/app_handle.hpp"
#include "sqlite/sqlite.hpp"

namespace hoshipal::db {

using Connection = hoshipal::sqlite::Connection;

using Message = std::pair<std::string, std::string>;  // (role, content)

// The conversation store. Holds no connection: every operation opens its own and
// closes it before returning. Callers serialise use through AppState's `db` lock.
class Db {
 public:
  // Opens "hoshipal.sqlite" in the app data directory and records a new session.
  [[nodiscard]] static Result<Db> open(const AppHandle& app);
  // Same, for an explicit file path (tools, tests, benchmarks).
  [[nodiscard]] static Result<Db> open_at(std::filesystem::path path);

  [[nodiscard]] Result<Connection> conn() const;
  // Returns the new message id.
  [[nodiscard]] Result<std::string> insert_message(std::string_view role, std::string_view content) const;
  // The current session's newest `limit` messages, oldest first, in insertion order.
  [[nodiscard]] Result<std::vector<Message>> recent_messages(std::int64_t limit) const;
  [[nodiscard]] Result<std::optional<std::string>> get_memory(std::string_view key) const;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] const std::string& session_id() const noexcept { return session_id_; }

 private:
  Db(std::filesystem::path path, std::string session_id)
      : path_(std::move(path)), session_id_(std::move(session_id)) {}
  std::filesystem::path path_;
  std::string session_id_;
};

}  // namespace hoshipal::db
