#include "app/chat_turn.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "openai_compat/openai_compat.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace hoshipal::chat_turn {
namespace {

using openai_compat::ChatCompletionsRequest;
using openai_compat::ChatMessage;

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::int64_t history_limit(std::uint64_t max_recent_turns) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(max_recent_turns > kMax ? kMax : max_recent_turns);
}

}  // namespace

ProviderSettings resolve_provider(const config::MirunelConfig& cfg) {
  ProviderSettings settings;
  if (cfg.provider == config::Provider::Grok) {
    settings.provider = "grok";
    settings.base_url = cfg.grok.base_url;
    settings.model = cfg.grok.chat_model;
    if (!text::is_blank(cfg.grok.api_key)) {
      settings.bearer_key = cfg.grok.api_key;
    } else if (auto key = utf8_env("XAI_API_KEY")) {
      settings.bearer_key = std::move(*key);
    }
  } else {
    settings.provider = "open_ai";
    settings.base_url = utf8_env("MIRUNEL_PROXY_URL").value_or(cfg.openai.base_url);
    settings.model = cfg.openai.chat_model;
  }
  return settings;
}

std::expected<std::string, std::string> send_text_message(AppState& state, std::string_view text,
                                                          const CredentialsReader& read_credentials) {
  // One copy of the configuration serves the whole turn; a save meanwhile does not
  // change it.
  auto cfg = state.cfg.copy();
  if (!cfg) return std::unexpected(cfg.error());

  if (text::is_blank(text)) return std::unexpected(std::string("empty message"));

  std::vector<ChatMessage> messages;
  messages.push_back({"system", std::string(kPersonaPrompt)});

  std::optional<std::string> profile;
  std::vector<db::Message> history;
  {
    auto db = state.db.lock();
    if (!db) return std::unexpected(db.error());
    if (auto inserted = (*db)->insert_message("user", text); !inserted) {
      return std::unexpected(inserted.error().to_string());
    }
    if (cfg->memory.enabled) {
      // A profile that cannot be read is treated like a missing one.
      if (auto stored = (*db)->get_memory(kProfileKey); stored) profile = std::move(*stored);
    }
    auto recent = (*db)->recent_messages(history_limit(cfg->memory.max_recent_turns));
    if (!recent) return std::unexpected(recent.error().to_string());
    history = std::move(*recent);
  }  // the store is free again before any network work

  if (profile) messages.push_back({"system", std::string(kMemoryPrefix) + *profile});
  for (auto& [role, content] : history) messages.push_back({std::move(role), std::move(content)});

  const ProviderSettings settings = resolve_provider(*cfg);
  std::optional<proxy_auth::ProxyCredentials> credentials;
  if (settings.provider == "open_ai") {
    auto stored = read_credentials();
    if (!stored) return std::unexpected(stored.error().to_string());
    credentials = std::move(*stored);
  }

  const ChatCompletionsRequest request{settings.model, std::move(messages), kTemperature};
  auto answer = openai_compat::chat_completions(*state.client, settings.base_url, settings.bearer_key,
                                                credentials ? &*credentials : nullptr, request);
  if (!answer) {
    return std::unexpected(fmt::format("{} (provider={}, base_url={})", answer.error().to_string(),
                                       settings.provider, settings.base_url));
  }
  std::string assistant_text(text::trim_white_space(*answer));

  {
    auto db = state.db.lock();
    if (!db) return std::unexpected(db.error());
    if (auto inserted = (*db)->insert_message("assistant", assistant_text); !inserted) {
      return std::unexpected(inserted.error().to_string());
    }
  }
  return assistant_text;
}

}  // namespace hoshipal::chat_turn
