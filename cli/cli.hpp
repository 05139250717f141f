#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "app/router.hpp"
#include "platform/app_handle.hpp"

namespace hoshipal::cli {

// Exit statuses of hoshipal-cli.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the command, the start or the store failed
inline constexpr int kExitUsage = 2;   // the command line itself is wrong

// Runs hoshipal-cli with `args` (without the program name). Results go to `out`,
// error texts to `err`, one line each. Returns the exit status.
int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

// Stands in for the desktop window: both operations answer kNoWindowText.
class HeadlessWindow final : public WindowOps {
 public:
  static constexpr const char* kNoWindowText = "window commands need the desktop window";
  [[nodiscard]] std::expected<void, std::string> set_always_on_top(bool on) override;
  [[nodiscard]] std::expected<void, std::string> set_always_on_bottom(bool on) override;
};

// The JSON-lines loop of `hoshipal-cli serve`. Each input line is one request
// {"id": <any>, "cmd": "<name>", "args": {...}}; each answer is one line,
// {"id": <same>, "ok": <result>} or {"id": <same>, "error": "<text>"}. UI commands run
// on the calling thread one at a time, in input order; async commands run on the
// router's pool and may answer out of order. A line that is not a request gets an
// error answer with the id null (or the id, when one could be read). Blank lines are
// skipped. Returns once input has ended and every command has answered.
void serve(Router& router, WindowOps* window, std::istream& in, std::ostream& out);

}  // namespace hoshipal::cli
