#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace hoshipal::tts {

// The operating system's local speech (`espeak-ng` plus `sox`): rendering a text to a
// WAV file, and speaking it on the speakers. Implementations never let the text be read
// as an option and never run a shell. Error texts are the ones the commands return as
// they are.
class SpeechBackend {
 public:
  virtual ~SpeechBackend() = default;

  // Leaves a RIFF/WAVE file of 16-bit little-endian PCM at `wav_path` (sample rate and
  // channels as the synthesiser made them). The synthesiser first writes an
  // intermediate file next to it (`intermediate_path`), which is removed again once
  // the converter has run. Errors: the operating system's text when a program cannot
  // be started, "say command failed" when the synthesiser exits non-zero (its output
  // is left as it was), "afconvert command failed" when the converter does.
  // Blocks until both programs have ended: call it on the blocking pool.
  [[nodiscard]] virtual std::expected<void, std::string> synthesize_wav_to_path(
      std::string_view text, std::string_view voice, std::int32_t rate,
      const std::filesystem::path& wav_path) const = 0;

  // Where `synthesize_wav_to_path` puts its intermediate file for `wav_path`.
  [[nodiscard]] virtual std::filesystem::path intermediate_path(
      const std::filesystem::path& wav_path) const = 0;

  // Starts speaking on the speakers without waiting and returns the process id; the
  // caller owns reaping it. Error: the operating system's text.
  [[nodiscard]] virtual std::expected<pid_t, std::string> start_speaking(std::string_view text,
                                                                         std::string_view voice,
                                                                         std::int32_t rate) const = 0;
};

// Linux: `espeak-ng` renders (-w) and speaks, with the text on its standard input;
// `sox` converts to 16-bit little-endian PCM WAV. The program names (looked up in
// PATH, or paths) can be replaced, which tests use.
class EspeakSoxBackend final : public SpeechBackend {
 public:
  struct Programs {
    std::string espeak = "espeak-ng";
    std::string sox = "sox";
  };
  EspeakSoxBackend() = default;
  explicit EspeakSoxBackend(Programs programs) : programs_(std::move(programs)) {}

  [[nodiscard]] std::expected<void, std::string> synthesize_wav_to_path(
      std::string_view text, std::string_view voice, std::int32_t rate,
      const std::filesystem::path& wav_path) const override;
  [[nodiscard]] std::filesystem::path intermediate_path(const std::filesystem::path& wav_path) const override;
  [[nodiscard]] std::expected<pid_t, std::string> start_speaking(std::string_view text,
                                                                 std::string_view voice,
                                                                 std::int32_t rate) const override;

 private:
  Programs programs_;
};

// The backend of this platform.
[[nodiscard]] std::shared_ptr<const SpeechBackend> platform_backend();

}  // namespace hoshipal::tts
