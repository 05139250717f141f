#include <system_error>

#include "tts/process.hpp"
#include "tts/speech_backend.hpp"

namespace hoshipal::tts {

std::filesystem::path EspeakSoxBackend::intermediate_path(const std::filesystem::path& wav_path) const {
  return std::filesystem::path(wav_path).replace_extension("espeak.wav");
}

std::expected<void, std::string> EspeakSoxBackend::synthesize_wav_to_path(
    std::string_view text, std::string_view voice, std::int32_t rate,
    const std::filesystem::path& wav_path) const {
  const std::filesystem::path raw = intermediate_path(wav_path);
  // The text goes in on standard input, so a text such as "--help" is spoken, not obeyed.
  auto rendered = run_process(
      programs_.espeak, {"-v", std::string(voice), "-s", std::to_string(rate), "-w", raw.string(), "--stdin"},
      SpawnOptions{.stdin_text = text});
  if (!rendered) return std::unexpected(rendered.error());
  if (!*rendered) return std::unexpected(std::string("say command failed"));

  auto converted = run_process(programs_.sox, {raw.string(), "-t", "wav", "-e", "signed-integer", "-b", "16",
                                               "-L", wav_path.string()});
  if (!converted) return std::unexpected(converted.error());
  std::error_code ignored;
  std::filesystem::remove(raw, ignored);
  if (!*converted) return std::unexpected(std::string("afconvert command failed"));
  return {};
}

std::expected<pid_t, std::string> EspeakSoxBackend::start_speaking(std::string_view text,
                                                                   std::string_view voice,
                                                                   std::int32_t rate) const {
  return spawn_process(programs_.espeak, {"-v", std::string(voice), "-s", std::to_string(rate), "--stdin"},
                       SpawnOptions{.stdin_text = text});
}

std::shared_ptr<const SpeechBackend> platform_backend() {
  static const auto backend = std::make_shared<const EspeakSoxBackend>();
  return backend;
}

}  // namespace hoshipal::tts
