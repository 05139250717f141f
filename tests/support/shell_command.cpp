/*
 * Captures a command's output through a pipe, and quotes text for use in such a command.
 */
#include "support/shell_command.hpp"

#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace hoshipal::testing {

ShellRun run_shell(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  std::string out;
  std::array<char, 4096> buffer{};
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    out.append(buffer.data(), n);
  // Reached only after end of file; closing earlier could stop a still-writing command with
  // SIGPIPE.
  const int status = ::pclose(pipe);
  return {std::move(out), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Closes the quote, adds an escaped one and reopens: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace hoshipal::testing
