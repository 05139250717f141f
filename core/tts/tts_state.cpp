#include "tts/tts_state.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "tts/process.hpp"

namespace hoshipal::tts {

TtsState::TtsState() : TtsState(platform_backend()) {}

TtsState::TtsState(std::shared_ptr<const SpeechBackend> backend) : backend_(std::move(backend)) {}

std::expected<void, std::string> TtsState::speak(std::string_view text, std::string_view voice,
                                                 std::int32_t rate) {
  stop();
  auto pid = backend_->start_speaking(text, voice, rate);
  if (!pid) return std::unexpected(pid.error());
  current_pid_ = *pid;
  return {};
}

void TtsState::stop() {
  const std::optional<pid_t> pid = std::exchange(current_pid_, std::nullopt);
  if (pid) {
    // Whether `kill` could be started and how it ended does not matter: a process
    // that already ended is simply not there to stop.
    std::ignore = run_process("kill", {std::to_string(*pid)});
    released_.push_back(*pid);
  }
  reap_released();
}

void TtsState::reap_released() {
  std::erase_if(released_, [](pid_t pid) { return try_reap(pid); });
}

}  // namespace hoshipal::tts
