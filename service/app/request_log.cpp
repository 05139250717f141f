#include "service/app/request_log.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace hoshipal::service::app {
namespace {

// What a client sent, made safe for one log line: printable ASCII kept, anything else
// escaped, and cut short.
std::string printable(std::string_view text, std::size_t max = 200, bool spaces = false) {
  std::string out;
  for (char c : text.substr(0, max)) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte > 0x20 || (spaces && byte == 0x20)) && byte < 0x7f && c != '"' && c != '\\') {
      out += c;
    } else {
      out += fmt::format("\\x{:02x}", byte);
    }
  }
  if (text.size() > max) out += "...";
  return out.empty() ? "-" : out;
}

std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

}  // namespace

std::string request_log_line(const http::Exchange& exchange) {
  const http::Request& r = exchange.request;
  std::string line = fmt::format("{} {} {} {} {} {:.1f}ms account={}", utc_now(), printable(r.client_address),
                                 printable(r.method, 16), printable(r.path), exchange.status,
                                 static_cast<double>(exchange.duration.count()) / 1000.0,
                                 r.account_id.empty() ? "-" : printable(r.account_id, 64));
  if (!r.note.empty()) line += fmt::format(" note=\"{}\"", printable(r.note, 300, true));
  return line;
}

}  // namespace hoshipal::service::app
