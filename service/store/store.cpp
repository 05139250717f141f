#include "service/store/store.hpp"

#include "service/store/sqlite_store.hpp"

namespace hoshipal::service::store {

StoreResult<std::unique_ptr<Store>> open_store(std::string_view database, int connections) {
  if (database.empty()) return std::unexpected(StoreError{StoreError::Kind::Failed, "no database given"});
  return open_sqlite_store(std::filesystem::path(database), connections);
}

}  // namespace hoshipal::service::store
