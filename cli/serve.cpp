#include <condition_variable>
#include <expected>
#include <istream>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>

#include "cli/cli.hpp"

namespace hoshipal::cli {
namespace {

// Answers leave whole lines, one writer at a time, and the loop can wait for the
// commands still running when input ends.
class Answers {
 public:
  explicit Answers(std::ostream& out) : out_(out) {}

  void started() {
    std::scoped_lock lock(mutex_);
    ++running_;
  }

  void finish(const Json& id, const CommandResult& result) {
    Json line = Json::object();
    line["id"] = id;
    if (result) {
      line["ok"] = *result;
    } else {
      line["error"] = result.error();
    }
    // Replacement keeps a result that is not valid UTF-8 from ending the loop.
    const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::scoped_lock lock(mutex_);
    out_ << text << '\n';
    out_.flush();
    --running_;
    if (running_ == 0) idle_.notify_all();
  }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::ostream& out_;
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

struct Request {
  std::string cmd;
  Json args;
};

// The request's command and arguments, or why it is refused; `id` is set as soon as the
// request names one, so that a refusal answers it.
std::expected<Request, std::string> read_request(const std::string& line, Json& id) {
  auto parsed = parse_message(line);
  if (!parsed) return std::unexpected("invalid request: " + parsed.error());
  const Json request = std::move(*parsed);
  if (!request.is_object())
    return std::unexpected(R"(invalid request: expected an object with "id", "cmd" and "args")");
  if (const auto it = request.find("id"); it != request.end()) id = *it;
  const auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string())
    return std::unexpected(R"(invalid request: "cmd" must be a string)");
  Json args = Json::object();
  if (const auto it = request.find("args"); it != request.end()) {
    if (!it->is_object()) return std::unexpected(R"(invalid request: "args" must be an object)");
    args = *it;
  }
  return Request{cmd->get<std::string>(), std::move(args)};
}

void handle(const std::string& line, Router& router, WindowOps* window, Answers& answers) {
  Json id = nullptr;
  auto request = read_request(line, id);
  answers.started();
  if (!request) {
    answers.finish(id, std::unexpected(std::move(request.error())));
    return;
  }
  const bool known = router.dispatch(request->cmd, request->args, window,
                                     [&answers, id](CommandResult result) { answers.finish(id, result); });
  if (!known) answers.finish(id, std::unexpected("unknown command `" + request->cmd + "`"));
}

}  // namespace

void serve(Router& router, WindowOps* window, std::istream& in, std::ostream& out) {
  Answers answers(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    handle(line, router, window, answers);
  }
  answers.wait_idle();
}

}  // namespace hoshipal::cli
