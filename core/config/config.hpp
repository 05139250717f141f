#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "errors/errors.hpp"
#include "platform/app_handle.hpp"

namespace hoshipal::config {

enum class Provider : std::uint8_t { OpenAi, Grok };  // "open_ai", "grok"

struct OpenAiConfig {
  std::string api_key;
  std::string chat_model;
  std::string transcription_model;
  std::string base_url;
  friend bool operator==(const OpenAiConfig&, const OpenAiConfig&) = default;
};

struct GrokConfig {
  std::string api_key;
  std::string chat_model;
  std::string base_url;
  friend bool operator==(const GrokConfig&, const GrokConfig&) = default;
};

struct TtsConfig {
  std::string engine;
  std::string base_url;
  std::string voice;
  std::int32_t rate = 180;
  friend bool operator==(const TtsConfig&, const TtsConfig&) = default;
};

struct MemoryConfig {
  bool enabled = true;
  std::uint64_t max_recent_turns = 12;
  friend bool operator==(const MemoryConfig&, const MemoryConfig&) = default;
};

struct MirunelConfig {
  Provider provider = Provider::OpenAi;
  OpenAiConfig openai;
  GrokConfig grok;
  TtsConfig tts;
  MemoryConfig memory;
  friend bool operator==(const MirunelConfig&, const MirunelConfig&) = default;
};

// Compiled-in deployment defaults (one source: cmake/deployment.cmake).
std::string_view default_proxy_base_url();
std::string_view default_xai_base_url();
std::string_view default_voicevox_base_url();

[[nodiscard]] MirunelConfig default_config();

// Strict decoding of JSON text: a missing required key names the key; wrong types,
// a negative "max_recent_turns", an out-of-range "rate" and an unknown "provider" are
// `Json` errors with line and column. Unknown keys are dropped.
[[nodiscard]] Result<MirunelConfig> decode(std::string_view text);
// The same rules on an already parsed value (the `save_config` argument).
[[nodiscard]] Result<MirunelConfig> from_json(const nlohmann::ordered_json& value);
// Keys in record order.
[[nodiscard]] nlohmann::ordered_json to_json(const MirunelConfig& cfg);
// Pretty-printed with two spaces, no trailing newline.
[[nodiscard]] std::string encode(const MirunelConfig& cfg);

[[nodiscard]] Result<std::filesystem::path> config_path(const AppHandle& app);
// Told what the start did with the user's file when it could not use it.
using Notice = std::function<void(std::string_view)>;

// Reads, creates or migrates the file, then always rewrites it normalised. A missing
// file is created with the defaults. A file that cannot be read as UTF-8 text is first
// moved aside ("config.json.unreadable-<UTC time>", 0600) and `notice` told where; the
// defaults then take its place. A readable file that is not a valid record fails the
// start and is left as it is.
[[nodiscard]] Result<MirunelConfig> load_or_create(const AppHandle& app, const Notice& notice = {});
// Writes the whole file (mode 0600) through a temporary file renamed over the old one.
[[nodiscard]] Result<void> save(const AppHandle& app, const MirunelConfig& cfg);

}  // namespace hoshipal::config
