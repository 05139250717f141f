/*
 * Runs the Python fakes as a child process and drives them over HTTP. The constructor waits for
 * one JSON line on the script's standard output, which carries the base URLs, and then closes that
 * pipe. From there on, resetting, scripting, account and log calls go through control(), which
 * turns a failed call into an exception. stop() ends the process and serves both the destructor
 * and the constructor's failure paths, since a constructor that throws does not get its destructor
 * run.
 */
#include "support/fake_services.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/test_paths.hpp"

namespace hoshipal::testing {
namespace {

using nlohmann::json;

std::runtime_error failure(const std::string& what) { return std::runtime_error("fake services: " + what); }

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Folds ASCII letters alone, independent of the locale, which is enough for comparing header
// names.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reads one line from `fd`, waiting at most `timeout` in total.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  // The deadline covers the whole line, so a script that sends single characters slowly cannot
  // extend the wait. A poll that times out goes round again and ends at the check below.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw failure("no ready line within the time limit (got \"" + line + "\")");
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw failure(errno_text("poll"));
    if (ready == 0) continue;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw failure("the script ended before it was ready (got \"" + line + "\")");
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

FakeServices::FakeServices() {
  auto client = http::Client::create();
  if (!client) throw failure(client.error().to_string());
  client_ = *client;

  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw failure(errno_text("pipe"));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw failure(errno_text("pipe"));
  }

  // The copies made by dup2 lose the close-on-exec flag, so the script keeps its two standard
  // streams but not the original pipe descriptors. The "-u" argument turns off Python's output
  // buffering, so the ready line is not held back in the script.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  const std::string python = python3().string();
  const std::string script = (source_dir() / "tests/fakes/fake_services.py").string();
  // posix_spawn's argv is char* const[]: the strings are not written to.
  char* const argv[] = {const_cast<char*>(python.c_str()), const_cast<char*>("-u"),
                        const_cast<char*>(script.c_str()), nullptr};
  const int rc = ::posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc). Resetting
  // pid_ keeps a failed start from being taken for a running child.
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    pid_ = -1;
    throw failure(std::string("cannot start ") + python + ": " + std::strerror(rc));
  }
  // Stored before the wait for the ready line, so that stop() can close it if that wait fails.
  stdin_fd_ = in_pipe[1];

  std::string line;
  try {
    line = read_line(out_pipe[0], std::chrono::seconds(20));
  } catch (...) {
    ::close(out_pipe[0]);
    stop();
    throw;
  }
  ::close(out_pipe[0]);  // nothing else comes on stdout

  // With exceptions turned off, invalid text parses to a discarded value, which is not an object
  // and so ends in the same error as a line with a missing key.
  const json ready = json::parse(line, nullptr, false);
  if (!ready.is_object() || !ready.contains("proxy") || !ready.contains("voicevox") ||
      !ready.contains("control")) {
    stop();
    throw failure("unexpected ready line: " + line);
  }
  proxy_url_ = ready["proxy"].get<std::string>();
  voicevox_url_ = ready["voicevox"].get<std::string>();
  control_url_ = ready["control"].get<std::string>();
}

FakeServices::~FakeServices() { stop(); }

// Closes the script's input, sends SIGTERM, and polls up to 100 times at 20 ms, about two seconds,
// before SIGKILL. Both members are reset on the way, so a second call does nothing.
void FakeServices::stop() noexcept {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    // An error other than EINTR, such as ECHILD, means there is no child left to wait for.
    if (done == pid_ || (done < 0 && errno != EINTR)) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

FakeServices& FakeServices::shared() {
  // Built on the first call. If the constructor throws, the next call tries again.
  static FakeServices instance;
  return instance;
}

json FakeServices::control(std::string_view method, const std::string& path_and_query,
                           const json* body) const {
  http::Request request;
  request.method = std::string(method);
  request.url = control_url_ + path_and_query;
  // A null body sends neither content nor a Content-Type header, as the GET calls need. An empty
  // JSON object is still sent, as "{}".
  if (body != nullptr) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body->dump();
  }
  auto response = client_->send(request);
  if (!response) throw failure(path_and_query + ": " + response.error().to_string());
  if (!response->success()) {
    throw failure(path_and_query + ": status " + std::to_string(response->status) + ": " + response->body);
  }
  json value = json::parse(response->body, nullptr, false);
  if (value.is_discarded()) throw failure(path_and_query + ": answer is not JSON: " + response->body);
  return value;
}

void FakeServices::reset() {
  const json empty = json::object();
  (void)control("POST", "/__reset", &empty);
}

json FakeServices::log(std::string_view service) const {
  std::string path = "/__log";
  if (!service.empty()) path += "?service=" + std::string(service);
  return control("GET", path, nullptr);
}

std::vector<json> FakeServices::requests(std::string_view service, std::string_view path) const {
  std::vector<json> out;
  for (const auto& entry : log(service)) {
    // The path must match exactly, and an entry without one counts as having an empty path.
    if (entry.value("path", "") == path) out.push_back(entry);
  }
  return out;
}

void FakeServices::script(std::string_view service, std::string_view path, const json& responses,
                          std::string_view method) {
  // A single response object is wrapped into a one-element array, so callers may pass either form.
  const json body = {{"service", service},
                     {"path", path},
                     {"method", method},
                     {"responses", responses.is_array() ? responses : json::array({responses})}};
  (void)control("POST", "/__script", &body);
}

void FakeServices::script_status(std::string_view service, std::string_view path, int status,
                                 const json& body) {
  script(service, path, json::array({{{"status", status}, {"body", body}}}));
}

void FakeServices::add_account(std::string_view account_id, std::string_view password) {
  const json body = {{"service", "proxy"}, {"account_id", account_id}, {"password", password}};
  (void)control("POST", "/__accounts", &body);
}

json FakeServices::codes() const { return control("GET", "/__codes?service=proxy", nullptr); }

void FakeServices::configure(std::string_view service, const json& settings) {
  // Works on a copy, and the service argument replaces any "service" key in the settings.
  json body = settings;
  body["service"] = service;
  (void)control("POST", "/__config", &body);
}

bool FakeServices::has_header(const json& entry, std::string_view name) {
  // Logged headers are a list of [name, value] pairs rather than an object, so repeated names and
  // their order can be kept. Both sides are lowered before comparing.
  const std::string wanted = lower(name);
  return std::ranges::any_of(entry.value("headers", json::array()), [&](const json& pair) {
    return lower(pair.at(0).get<std::string>()) == wanted;
  });
}

std::string FakeServices::header(const json& entry, std::string_view name) {
  const std::string wanted = lower(name);
  for (const auto& pair : entry.value("headers", json::array())) {
    if (lower(pair.at(0).get<std::string>()) == wanted) return pair.at(1).get<std::string>();
  }
  return {};
}

std::string basic_auth_header(std::string_view user, std::string_view password) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = std::string(user) + ":" + std::string(password);
  std::string out;
  std::size_t i = 0;
  // Three bytes become four characters of six bits: "u:p" is 75 3A 70 in hex, giving the indexes
  // 29, 19, 41, 48 and the text "dTpw". Writing the test as i + 2 < size avoids the unsigned wrap
  // that size - 2 would give for a one-byte input.
  for (; i + 2 < in.size(); i += 3) {
    // Going through unsigned char keeps bytes above 0x7F from being sign-extended into the other
    // bits.
    const auto n = (static_cast<unsigned>(static_cast<unsigned char>(in[i])) << 16) |
                   (static_cast<unsigned>(static_cast<unsigned char>(in[i + 1])) << 8) |
                   static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One leftover byte gives two characters and "==", two give three and "=". For "u:pw" the
  // leftover "w" (77 hex) gives the indexes 29 and 48, so the whole text is "dTpwdw==".
  if (const std::size_t rest = in.size() - i; rest > 0) {
    unsigned n = static_cast<unsigned>(static_cast<unsigned char>(in[i])) << 16;
    if (rest == 2) n |= static_cast<unsigned>(static_cast<unsigned char>(in[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return "Basic " + out;
}

}  // namespace hoshipal::testing
