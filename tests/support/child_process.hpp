#pragma once

// Test support: a child process with a pipe to its standard input and from its
// standard output, standard error captured in a file, and an environment of its own.
// Link hoshipal_test_support.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hoshipal::testing {

class ChildProcess {
 public:
  // Starts `argv` with the current environment plus `env` (a value of nullopt removes
  // the variable). Throws std::runtime_error when it cannot start.
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::optional<std::string>>& env);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the child if it still runs.
  ~ChildProcess();

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  // Writes one line (a newline is added). False once the child closed its input.
  bool write_line(const std::string& line) const;
  void close_input();
  // The next line of standard output, or nullopt on time-out or end of output.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Waits for the exit; the status as `waitpid` reports it, or nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  [[nodiscard]] std::string error_output() const;

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  bool out_closed_ = false;
  std::filesystem::path err_file_;
  std::optional<int> status_;
};

}  // namespace hoshipal::testing
