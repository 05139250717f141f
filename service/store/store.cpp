#include "service/store/store.hpp"

#include "service/store/postgres_store.hpp"
#include "service/store/sqlite_store.hpp"

namespace hoshipal::service::store {

StoreResult<std::unique_ptr<Store>> open_store(std::string_view database, int connections) {
  if (database.empty()) return std::unexpected(StoreError{StoreError::Kind::Failed, "no database given"});
  if (is_postgres_uri(database)) return open_postgres_store(database, connections);
  return open_sqlite_store(std::filesystem::path(database), connections);
}

std::string redacted(std::string_view database) {
  if (!is_postgres_uri(database)) return std::string(database);
  std::string out(database);
  // The password of postgresql://user:password@host/...
  const std::size_t start = out.find("://") + 3;
  const std::size_t at = out.find('@', start);
  const std::size_t slash = out.find('/', start);
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
    const std::size_t colon = out.find(':', start);
    if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
  }
  // ...and of a password=... query parameter.
  for (std::size_t key = out.find("password=", start); key != std::string::npos;
       key = out.find("password=", key + 1)) {
    if (out[key - 1] != '?' && out[key - 1] != '&') continue;
    const std::size_t value = key + 9;
    const std::size_t end = out.find('&', value);
    out.replace(value, (end == std::string::npos ? out.size() : end) - value, "***");
  }
  return out;
}

}  // namespace hoshipal::service::store
