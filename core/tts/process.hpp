#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hoshipal::tts {

// Child processes without a shell: the program is looked up in PATH (or taken as a
// path when it contains "/") and gets exactly `args`, so no text is ever parsed by a
// shell. The child's descriptors 3 and above are closed; its stdout goes to the
// parent's stderr (the parent's stdout may be a protocol channel, e.g. hoshipal-cli
// serve). When `stdin_text` is given the child reads it from standard input (an
// in-memory file, so the parent never blocks writing it); otherwise stdin is
// inherited.
struct SpawnOptions {
  std::optional<std::string_view> stdin_text;
};

// Starts the program and returns its process id without waiting. The error is the
// operating system's text (e.g. "No such file or directory").
[[nodiscard]] std::expected<pid_t, std::string> spawn_process(const std::string& program,
                                                              const std::vector<std::string>& args,
                                                              const SpawnOptions& options = {});

// Waits for the child to end and returns its wait status. Retries on EINTR.
[[nodiscard]] std::expected<int, std::string> wait_process(pid_t pid);

// Runs the program to its end; true when it exited with status 0.
[[nodiscard]] std::expected<bool, std::string> run_process(const std::string& program,
                                                           const std::vector<std::string>& args,
                                                           const SpawnOptions& options = {});

// Reaps the child if it has ended (never blocks). True when it is gone (reaped now,
// or not a child of ours any more).
bool try_reap(pid_t pid) noexcept;

}  // namespace hoshipal::tts
