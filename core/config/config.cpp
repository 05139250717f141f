#include "config/config.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <utility>

#include "os/files.hpp"
#include "text/json.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace hoshipal::config {

using Json = nlohmann::ordered_json;

std::string_view default_proxy_base_url() { return HOSHIPAL_DEFAULT_PROXY_BASE_URL; }
std::string_view default_xai_base_url() { return HOSHIPAL_DEFAULT_XAI_BASE_URL; }
std::string_view default_voicevox_base_url() { return HOSHIPAL_DEFAULT_VOICEVOX_BASE_URL; }

namespace {

TtsConfig default_tts() {
  return TtsConfig{
      .engine = "voicevox", .base_url = std::string(default_voicevox_base_url()), .voice = "3", .rate = 180};
}

std::string_view provider_name(Provider provider) { return provider == Provider::Grok ? "grok" : "open_ai"; }

// Configuration errors tell an integer from a fraction: the numeric fields take integers.
std::string_view type_phrase(const Json& value) {
  return text::json_type_phrase(value, text::JsonNumbers::Split);
}

// Walks a parsed record with the strict rules; positions come from the source text
// when there is one (the file), and are left out when there is none (a command argument).
class Decoder {
 public:
  explicit Decoder(const text::JsonPositions* positions) : positions_(positions) {}

  Result<MirunelConfig> record(const Json& root) {
    MirunelConfig cfg;
    if (!root.is_object())
      return fail("", fmt::format("expected the configuration object, found {}", type_phrase(root)));

    const Json* provider = require(root, "", "provider");
    if (provider == nullptr) return error();
    if (!provider->is_string()) return type_error("/provider", "provider", "a string", *provider);
    const auto& name = provider->get_ref<const std::string&>();
    if (name == "open_ai") {
      cfg.provider = Provider::OpenAi;
    } else if (name == "grok") {
      cfg.provider = Provider::Grok;
    } else {
      return fail("/provider",
                  fmt::format(R"(unknown provider {}, expected "open_ai" or "grok")", Json(name).dump()));
    }

    const Json* openai = section(root, "openai");
    if (openai == nullptr) return error();
    if (!string_field(*openai, "openai", "api_key", cfg.openai.api_key) ||
        !string_field(*openai, "openai", "chat_model", cfg.openai.chat_model) ||
        !string_field(*openai, "openai", "transcription_model", cfg.openai.transcription_model) ||
        !string_field(*openai, "openai", "base_url", cfg.openai.base_url)) {
      return error();
    }

    const Json* grok = section(root, "grok");
    if (grok == nullptr) return error();
    if (!string_field(*grok, "grok", "api_key", cfg.grok.api_key) ||
        !string_field(*grok, "grok", "chat_model", cfg.grok.chat_model) ||
        !string_field(*grok, "grok", "base_url", cfg.grok.base_url)) {
      return error();
    }

    // Every speech key is optional and falls back to its default.
    const Json* tts = section(root, "tts");
    if (tts == nullptr) return error();
    cfg.tts = default_tts();
    if (!string_field(*tts, "tts", "engine", cfg.tts.engine, true) ||
        !string_field(*tts, "tts", "base_url", cfg.tts.base_url, true) ||
        !string_field(*tts, "tts", "voice", cfg.tts.voice, true) || !rate_field(*tts, cfg.tts.rate)) {
      return error();
    }

    const Json* memory = section(root, "memory");
    if (memory == nullptr) return error();
    const Json* enabled = require(*memory, "/memory", "enabled");
    if (enabled == nullptr) return error();
    if (!enabled->is_boolean()) return type_error("/memory/enabled", "memory.enabled", "a boolean", *enabled);
    cfg.memory.enabled = enabled->get<bool>();
    const Json* turns = require(*memory, "/memory", "max_recent_turns");
    if (turns == nullptr) return error();
    if (turns->is_number_unsigned()) {
      cfg.memory.max_recent_turns = turns->get<std::uint64_t>();
    } else if (turns->is_number_integer()) {
      return fail("/memory/max_recent_turns",
                  fmt::format("invalid value for `memory.max_recent_turns`: {} is negative, expected an "
                              "unsigned 64-bit integer",
                              turns->get<std::int64_t>()));
    } else {
      return type_error("/memory/max_recent_turns", "memory.max_recent_turns", "an unsigned 64-bit integer",
                        *turns);
    }
    return cfg;
  }

 private:
  Result<MirunelConfig> error() { return std::unexpected(*error_); }

  // Records the error; the helpers that answer bool or a pointer report it this way.
  void note(const std::string& pointer, std::string message) {
    if (positions_ != nullptr) {
      if (const auto at = positions_->find(pointer))
        message += fmt::format(" at line {}, column {}", at->line, at->column);
    }
    error_ = MirunelError::json(std::move(message));
  }

  void note_type_error(const std::string& pointer, std::string_view dotted, std::string_view expected,
                       const Json& found) {
    note(pointer,
         fmt::format("invalid type for `{}`: expected {}, found {}", dotted, expected, type_phrase(found)));
  }

  Result<MirunelConfig> fail(const std::string& pointer, std::string message) {
    note(pointer, std::move(message));
    return error();
  }

  Result<MirunelConfig> type_error(const std::string& pointer, std::string_view dotted,
                                   std::string_view expected, const Json& found) {
    note_type_error(pointer, dotted, expected, found);
    return error();
  }

  // The member `key` of the object at `pointer`, or nullptr with the error recorded.
  const Json* require(const Json& object, const std::string& pointer, std::string_view key) {
    const auto it = object.find(key);
    if (it != object.end()) return &*it;
    const std::string dotted =
        pointer.empty() ? std::string(key) : fmt::format("{}.{}", pointer.substr(1), key);
    note(pointer, fmt::format("missing key `{}`", dotted));
    return nullptr;
  }

  const Json* section(const Json& root, std::string_view key) {
    const Json* value = require(root, "", key);
    if (value == nullptr) return nullptr;
    if (!value->is_object()) {
      note_type_error(fmt::format("/{}", key), key, "an object", *value);
      return nullptr;
    }
    return value;
  }

  bool string_field(const Json& object, std::string_view section_name, std::string_view key, std::string& out,
                    bool optional = false) {
    const std::string pointer = fmt::format("/{}/{}", section_name, key);
    const auto it = object.find(key);
    if (it == object.end()) {
      if (optional) return true;
      note(fmt::format("/{}", section_name), fmt::format("missing key `{}.{}`", section_name, key));
      return false;
    }
    if (!it->is_string()) {
      note_type_error(pointer, fmt::format("{}.{}", section_name, key), "a string", *it);
      return false;
    }
    out = it->get<std::string>();
    return true;
  }

  bool rate_field(const Json& tts, std::int32_t& out) {
    const auto it = tts.find("rate");
    if (it == tts.end()) return true;
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    if (it->is_number_unsigned()) {
      const auto value = it->get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(kMax)) {
        out = static_cast<std::int32_t>(value);
        return true;
      }
      note("/tts/rate",
           fmt::format("invalid value for `tts.rate`: {} is outside the signed 32-bit range", value));
      return false;
    }
    if (it->is_number_integer()) {
      const auto value = it->get<std::int64_t>();
      if (value >= kMin && value <= kMax) {
        out = static_cast<std::int32_t>(value);
        return true;
      }
      note("/tts/rate",
           fmt::format("invalid value for `tts.rate`: {} is outside the signed 32-bit range", value));
      return false;
    }
    note_type_error("/tts/rate", "tts.rate", "a signed 32-bit integer", *it);
    return false;
  }

  const text::JsonPositions* positions_;
  std::optional<MirunelError> error_;
};

std::string parse_error_text(const std::exception& e) { return text::json_error_text(e.what()); }

bool needs_base_url_migration(std::string_view url) {
  return text::is_blank(url) || url.contains("localhost:8787") || url.contains("127.0.0.1:8787");
}

// Encodes strictly: a string that is not valid UTF-8 (only possible when code, not a
// parser, filled the record) is a `Json` error rather than a silently altered file.
Result<std::string> encode_checked(const MirunelConfig& cfg) {
  try {
    return to_json(cfg).dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(MirunelError::json(parse_error_text(e)));
  }
}

Result<void> write_record(const std::filesystem::path& path, const MirunelConfig& cfg) {
  auto text = encode_checked(cfg);
  if (!text) return std::unexpected(text.error());
  return os::write_file_atomically(path, *text, 0600);
}

}  // namespace

MirunelConfig default_config() {
  return MirunelConfig{
      .provider = Provider::OpenAi,
      .openai = OpenAiConfig{.api_key = "",
                             .chat_model = "gpt-4.1-mini",
                             .transcription_model = "gpt-4o-mini-transcribe",
                             .base_url = std::string(default_proxy_base_url())},
      .grok =
          GrokConfig{
              .api_key = "", .chat_model = "grok-2-latest", .base_url = std::string(default_xai_base_url())},
      .tts = default_tts(),
      .memory = MemoryConfig{.enabled = true, .max_recent_turns = 12},
  };
}

Result<MirunelConfig> decode(std::string_view text) {
  Json root;
  try {
    root = Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(MirunelError::json(parse_error_text(e)));
  }
  const auto positions = text::JsonPositions::scan(text);
  return Decoder(&positions).record(root);
}

Result<MirunelConfig> from_json(const Json& value) { return Decoder(nullptr).record(value); }

Json to_json(const MirunelConfig& cfg) {
  Json out = Json::object();
  out["provider"] = provider_name(cfg.provider);
  out["openai"] = {{"api_key", cfg.openai.api_key},
                   {"chat_model", cfg.openai.chat_model},
                   {"transcription_model", cfg.openai.transcription_model},
                   {"base_url", cfg.openai.base_url}};
  out["grok"] = {
      {"api_key", cfg.grok.api_key}, {"chat_model", cfg.grok.chat_model}, {"base_url", cfg.grok.base_url}};
  out["tts"] = {{"engine", cfg.tts.engine},
                {"base_url", cfg.tts.base_url},
                {"voice", cfg.tts.voice},
                {"rate", cfg.tts.rate}};
  out["memory"] = {{"enabled", cfg.memory.enabled}, {"max_recent_turns", cfg.memory.max_recent_turns}};
  return out;
}

std::string encode(const MirunelConfig& cfg) {
  // Records built by the decoder always hold valid UTF-8; replacement only guards
  // records filled by hand. `save` uses the strict path.
  return to_json(cfg).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::filesystem::path> config_path(const AppHandle& app) {
  auto dir = app.app_config_dir();
  if (!dir) return std::unexpected(MirunelError::shell_path(dir.error()));
  return *dir / "config.json";
}

Result<MirunelConfig> load_or_create(const AppHandle& app, const Notice& notice) {
  const auto path = config_path(app);
  if (!path) return std::unexpected(path.error());

  const auto content = os::read_file(*path);
  const bool readable = content && text::is_valid_utf8(*content);
  if (!readable) {
    if (!content && content.error() == std::errc::no_such_file_or_directory) {
      // First start: nothing to keep.
    } else {
      // Something is there that cannot be read as text (a stray Latin-1 byte typed by
      // hand is enough): the user's settings may be in it, so it is kept, not replaced.
      const std::string why = content ? "it is not UTF-8 text" : content.error().message();
      auto aside = os::move_aside(*path, "unreadable");
      if (!aside) return std::unexpected(aside.error());
      if (notice) {
        notice(fmt::format(
            "{} could not be read ({}); it was moved to {} and the defaults were written in its place",
            path->string(), why, aside->string()));
      }
    }
    if (auto made = os::make_directories(path->parent_path()); !made) return std::unexpected(made.error());
    MirunelConfig cfg = default_config();
    if (auto written = write_record(*path, cfg); !written) return std::unexpected(written.error());
    return cfg;
  }

  auto cfg = decode(*content);
  if (!cfg) return std::unexpected(cfg.error());  // the file is left as it is
  if (needs_base_url_migration(cfg->openai.base_url))
    cfg->openai.base_url = std::string(default_proxy_base_url());
  // Always rewritten, so the file is normalised (order, indentation, speech defaults,
  // unknown keys dropped).
  if (auto written = write_record(*path, *cfg); !written) return std::unexpected(written.error());
  return cfg;
}

Result<void> save(const AppHandle& app, const MirunelConfig& cfg) {
  const auto path = config_path(app);
  if (!path) return std::unexpected(path.error());
  if (auto made = os::make_directories(path->parent_path()); !made) return std::unexpected(made.error());
  return write_record(*path, cfg);
}

}  // namespace hoshipal::config
