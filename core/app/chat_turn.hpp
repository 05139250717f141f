#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "config/config.hpp"
#include "errors/errors.hpp"
#include "proxy_auth/proxy_auth.hpp"

namespace hoshipal::chat_turn {

// The companion's persona, sent first in every conversation.
inline constexpr std::string_view kPersonaPrompt =
    "You are Mirunel, a calm, friendly companion (not a secretary, not a lover).\n"
    "Respond softly in Japanese. Avoid being overly intrusive.\n"
    "Always be helpful and concise.";
// Prefix of the system message carrying the stored user profile.
inline constexpr std::string_view kMemoryPrefix = "Memory (structured JSON):\n";
inline constexpr std::string_view kProfileKey = "user_profile";
inline constexpr float kTemperature = 0.7F;

// Everything one call to the provider needs, resolved from a configuration copy.
struct ProviderSettings {
  std::string provider;  // "open_ai" or "grok", as in the configuration
  std::string base_url;  // as resolved, trailing slashes kept (the error suffix shows it so)
  std::string model;
  std::string bearer_key;
};

// Provider "open_ai": $MIRUNEL_PROXY_URL when set to valid UTF-8 (even empty), else
// `openai.base_url`; no bearer key. Provider "grok": `grok.base_url`; `grok.api_key`
// when it is not blank, else $XAI_API_KEY when set to valid UTF-8, else empty.
// The environment is read on every call.
[[nodiscard]] ProviderSettings resolve_provider(const config::MirunelConfig& cfg);

// Reads the stored proxy account; `proxy_auth::get_credentials` in the program.
using CredentialsReader = std::function<Result<std::optional<proxy_auth::ProxyCredentials>>()>;

// One chat turn: stores the user's `text`, asks the configured provider with the
// persona prompt, the profile memory and the session's recent messages, stores the
// trimmed answer and returns it. Errors are the texts the page receives: the three
// fixed lock/empty texts, display texts of store and keychain errors, and provider
// errors followed by " (provider=<p>, base_url=<url>)".
// Blocks the calling thread on the network; holds no lock while it waits. Safe to run
// from many threads at once.
[[nodiscard]] std::expected<std::string, std::string> send_text_message(
    AppState& state, std::string_view text,
    const CredentialsReader& read_credentials = proxy_auth::get_credentials);

}  // namespace hoshipal::chat_turn
