#pragma once

#include <memory>
#include <string_view>

#include "service/store/store.hpp"

namespace hoshipal::service::store {

// True for a PostgreSQL connection URI (postgresql://... or postgres://...).
[[nodiscard]] bool is_postgres_uri(std::string_view database) noexcept;

// The PostgreSQL store (libpq): `uri` is a connection URI, e.g.
// postgresql://hoshipal@db.internal/hoshipal?sslmode=verify-full. Holds up to
// `connections` connections; one that broke (the server restarted or went away) is
// dropped and a new one opened for a later call, so the store recovers by itself. The
// schema is brought up to date by the versioned migrations, under an advisory lock so
// that instances starting together migrate once.
[[nodiscard]] StoreResult<std::unique_ptr<Store>> open_postgres_store(std::string_view uri, int connections);

// The newest schema version this build knows.
[[nodiscard]] int postgres_schema_latest() noexcept;

}  // namespace hoshipal::service::store
