#pragma once

#include <filesystem>
#include <memory>

#include "service/store/store.hpp"

namespace hoshipal::service::store {

// The SQLite store: one file (WAL journal), created with mode 0600 when missing, its
// schema brought up to date by the versioned migrations. Holds up to `connections`
// connections, each used by one thread at a time.
[[nodiscard]] StoreResult<std::unique_ptr<Store>> open_sqlite_store(const std::filesystem::path& path,
                                                                    int connections);

// The newest schema version this build knows.
[[nodiscard]] int sqlite_schema_latest() noexcept;

}  // namespace hoshipal::service::store
