#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tts/speech_backend.hpp"

namespace hoshipal::tts {

// The local speech process state: the id of the last speech process started by
// `speak`, until the next `speak` or `stop` clears it. Lives in AppState behind the
// "tts" lock; not thread-safe on its own.
//
// A recorded process is never waited for while it is recorded, so its id cannot be
// reused by another process before `stop` signals it. Cleared processes are reaped
// without blocking when they are cleared, and at every later `speak`/`stop`.
class TtsState {
 public:
  // Speaks through the platform backend.
  TtsState();
  explicit TtsState(std::shared_ptr<const SpeechBackend> backend);

  // Stops any previous speech, then starts speaking `text` without waiting and records
  // the process id. On failure nothing is recorded and the error is the operating
  // system's text.
  [[nodiscard]] std::expected<void, std::string> speak(std::string_view text, std::string_view voice,
                                                       std::int32_t rate);

  // Clears the recorded id and, if there was one, runs `kill <pid>` (default signal)
  // and waits for `kill` itself. Never fails.
  void stop();

  [[nodiscard]] std::optional<pid_t> current_pid() const noexcept { return current_pid_; }
  // Cleared processes that have not ended yet.
  [[nodiscard]] const std::vector<pid_t>& unreaped() const noexcept { return released_; }

 private:
  void reap_released();

  std::shared_ptr<const SpeechBackend> backend_;
  std::optional<pid_t> current_pid_;
  std::vector<pid_t> released_;
};

}  // namespace hoshipal::tts
