#pragma once

#include <string>

#include "service/http/server.hpp"

namespace hoshipal::service::app {

// One line per request for the operator: UTC time, client address, method, path (no
// query), status, duration in milliseconds, account id, and why it failed when it
// did. Never a password, code, key or message text.
// 2025-01-02T03:04:05.678Z 127.0.0.1 POST /v1/chat/completions 200 12.3ms account=<id>
[[nodiscard]] std::string request_log_line(const http::Exchange& exchange);

}  // namespace hoshipal::service::app
