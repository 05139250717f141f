/*
 * Turns command-line arguments, environment variables and an optional configuration file into one
 * checked Settings value. A static table gives each setting a name and a help text, and nearly all
 * of them a function that checks a text and stores it; parsing, merging and the help text work
 * from that table. load first gathers raw texts with their origin, lets later sources overwrite
 * earlier ones, and then applies the texts that remain. Defaults that depend on other settings,
 * and the secrets read from named variables, come last, once the values they need are final.
 */
#include "service/config/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "service/store/postgres_store.hpp"

namespace hoshipal::service::config {
namespace {

using Apply = std::function<std::optional<std::string>(Settings&, const std::string&)>;

// One row of the table. apply returns nothing on success or the tail of an error sentence, such as
// "must be one line", which load puts behind the setting's name and origin. The row
// smtp-password-env has no apply, so load must handle it apart.
struct Setting {
  const char* name;
  const char* value_name;  // shown in --help; empty for a switch
  const char* help;
  Apply apply;
};

// The text must be a number from its first to its last character: from_chars skips no white space
// and takes no "+", "12x" stops before the end, and a value too big for 64 bits sets ec. Both
// bounds are included.
std::optional<std::int64_t> whole_number(const std::string& text, std::int64_t min, std::int64_t max) {
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value < min || value > max) return std::nullopt;
  return value;
}

// Builds an apply function that calls set after the range check has passed. The casts in the table
// rely on this, so a wider range there must still fit the field's type.
Apply number(std::int64_t min, std::int64_t max, std::function<void(Settings&, std::int64_t)> set) {
  return
      [min, max, set = std::move(set)](Settings& s, const std::string& text) -> std::optional<std::string> {
        const auto value = whole_number(text, min, max);
        if (!value) return fmt::format("must be a whole number from {} to {}", min, max);
        set(s, *value);
        return std::nullopt;
      };
}

Apply seconds(std::int64_t min, std::int64_t max, std::chrono::seconds Settings::*field) {
  return number(min, max, [field](Settings& s, std::int64_t v) { s.*field = std::chrono::seconds(v); });
}

Apply text(std::string Settings::*field) {
  return [field](Settings& s, const std::string& value) -> std::optional<std::string> {
    if (value.find_first_of("\r\n") != std::string::npos) return "must be one line";
    s.*field = value;
    return std::nullopt;
  };
}

// Stores the URL without trailing slashes, so a path "/v1///" becomes "/v1". The empty text passes
// and leaves the URL unset, which load tests for later.
Apply http_url(std::string Settings::*field) {
  return [field](Settings& s, const std::string& value) -> std::optional<std::string> {
    std::string url = value;
    while (url.ends_with('/')) url.pop_back();
    const auto scheme_end = url.find("://");
    const bool http = url.starts_with("http://") || url.starts_with("https://");
    if (!url.empty() &&
        (!http || scheme_end + 3 >= url.size() || url.find_first_of(" \t\r\n") != std::string::npos)) {
      return "must be an absolute http:// or https:// URL";
    }
    s.*field = url;
    return std::nullopt;
  };
}

// Splits at the last colon, since an IPv6 host holds colons itself: "[::1]:0" gives host "[::1]"
// and port 0, and taking off the brackets leaves "::1". Neither field changes unless both parts
// are valid.
std::optional<std::string> set_listen(Settings& s, const std::string& value) {
  const auto colon = value.rfind(':');
  if (colon == std::string::npos || colon == 0) return "must be HOST:PORT";
  std::string host = value.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  const auto port = whole_number(value.substr(colon + 1), 0, 65535);
  // The host is tested again because "[]:80" becomes empty when the brackets go.
  if (host.empty() || !port) return "must be HOST:PORT with a port from 0 to 65535";
  s.listen_host = host;
  s.listen_port = static_cast<std::uint16_t>(*port);
  return std::nullopt;
}

std::optional<std::string> set_bool(bool Settings::*field, Settings& s, const std::string& value) {
  if (value == "true" || value == "yes" || value == "1") {
    s.*field = true;
  } else if (value == "false" || value == "no" || value == "0") {
    s.*field = false;
  } else {
    return "must be true or false";
  }
  return std::nullopt;
}

// The order of the rows is the order of the help text and the order in which load applies values,
// so it decides which of several bad settings is reported. The table is built on first use and
// then kept, so find_setting can hand out pointers to its rows.
const std::vector<Setting>& settings_table() {
  static const std::vector<Setting> kTable = {
      {"listen", "HOST:PORT", "address to serve on; port 0 picks a free one (default 127.0.0.1:8787)",
       set_listen},
      {"database", "PATH|URI",
       "SQLite database file (default: the state or data directory), or a PostgreSQL "
       "postgresql://... URI",
       text(&Settings::database)},
      {"secret-file", "PATH",
       "key for the stored hashes (default with SQLite: the database path + .key; required with "
       "PostgreSQL)",
       text(&Settings::secret_file)},
      {"mail-outbox", "DIR", "write codes as mail files into DIR (local use) instead of SMTP",
       text(&Settings::mail_outbox)},
      {"smtp-url", "URL", "mail server: smtp://host:587 (STARTTLS required) or smtps://host:465",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         // An empty text is let through, so a later source can switch off a server named earlier:
         // HOSHIPAL_SMTP_URL set to nothing clears smtp-url from the file and leaves room for
         // mail-outbox.
         if (!v.empty() && !v.starts_with("smtp://") && !v.starts_with("smtps://")) {
           return "must start with smtp:// or smtps://";
         }
         s.smtp_url = v;
         return std::nullopt;
       }},
      {"smtp-user", "NAME", "mail server user", text(&Settings::smtp_user)},
      {"smtp-password-env", "VAR",
       "environment variable holding the mail server password (default "
       "HOSHIPAL_SMTP_PASSWORD)",
       nullptr},
      {"smtp-ca-file", "PATH", "CA bundle to trust for the mail server instead of the system's",
       text(&Settings::smtp_ca_file)},
      {"mail-from", "ADDRESS", "From of the code mails (default HoshiPal <no-reply@localhost>)",
       [](Settings& s, const std::string& v) -> std::optional<std::string> {
         if (v.find_first_of("\r\n") != std::string::npos || !v.contains('@')) {
           return "must be one line holding an e-mail address";
         }
         s.mail_from = v;
         return std::nullopt;
       }},
      {"upstream-url", "URL", "base of the OpenAI-compatible API, e.g. https://api.openai.com/v1",
       http_url(&Settings::upstream_url)},
      {"upstream-api-key-env", "VAR",
       "environment variable holding the upstream key (default "
       "HOSHIPAL_UPSTREAM_API_KEY)",
       text(&Settings::upstream_api_key_env)},
      {"chat-model", "MODEL", "model for chats (replaces the client's)", text(&Settings::chat_model)},
      {"transcription-model", "MODEL", "model for transcriptions", text(&Settings::transcription_model)},
      {"allow-client-model", "", "relay the client's chat model when it names one",
       [](Settings& s, const std::string& v) { return set_bool(&Settings::allow_client_model, s, v); }},
      {"upstream-timeout", "SECONDS", "longest wait for an upstream answer (default 120)",
       seconds(1, 3600, &Settings::upstream_timeout)},
      {"daily-limit", "N", "chats per account and UTC day, 0 for no limit (default 200)",
       number(0, 1'000'000'000, [](Settings& s, std::int64_t v) { s.daily_limit = v; })},
      {"daily-transcription-limit", "N",
       "transcriptions per account and UTC day, 0 for no limit (default 200)",
       number(0, 1'000'000'000, [](Settings& s, std::int64_t v) { s.daily_transcription_limit = v; })},
      {"code-validity", "SECONDS", "how long a mailed code is valid (default 600)",
       seconds(1, 86400, &Settings::code_validity)},
      {"code-requests-per-address", "N", "codes mailed per address and hour (default 5)",
       number(1, 1'000'000, [](Settings& s, std::int64_t v) { s.code_requests_per_address = v; })},
      {"code-requests-per-client", "N", "code requests per client address and hour (default 30)",
       number(1, 1'000'000, [](Settings& s, std::int64_t v) { s.code_requests_per_client = v; })},
      {"credential-cache-ttl", "SECONDS",
       "how long a verified password is remembered, 0 for never (default 300)",
       seconds(0, 86400, &Settings::credential_cache_ttl)},
      {"threads", "N", "event loops, one thread each (default: one per core)",
       number(0, 256, [](Settings& s, std::int64_t v) { s.threads = static_cast<int>(v); })},
      {"hash-threads", "N", "threads hashing passwords (default 1)",
       number(1, 64, [](Settings& s, std::int64_t v) { s.hash_threads = static_cast<int>(v); })},
      {"store-connections", "N", "database connections, and threads using them (default 4)",
       number(1, 256, [](Settings& s, std::int64_t v) { s.store_connections = static_cast<int>(v); })},
      {"max-connections", "N", "open client connections at most (default 4096)",
       number(1, 1'000'000,
              [](Settings& s, std::int64_t v) { s.max_connections = static_cast<std::size_t>(v); })},
      {"idle-timeout", "SECONDS", "how long a connection may wait for its next request (default 30)",
       seconds(1, 3600, &Settings::idle_timeout)},
      {"request-timeout", "SECONDS", "how long reading a request body may take (default 120)",
       seconds(1, 3600, &Settings::request_timeout)},
      {"shutdown-grace", "SECONDS", "how long a stop waits for requests in progress (default 30)",
       seconds(0, 3600, &Settings::shutdown_grace)},
      {"password-hash-memory", "MIB", "Argon2id memory per hash in MiB, at least 19 (default 19)",
       number(19, 4096,
              [](Settings& s, std::int64_t v) { s.password_memory_mib = static_cast<std::size_t>(v); })},
      {"password-hash-passes", "N", "Argon2id passes, at least 2 (default 2)",
       number(2, 64,
              [](Settings& s, std::int64_t v) { s.password_passes = static_cast<unsigned long long>(v); })},
  };
  return kTable;
}

const Setting* find_setting(const std::string& name) {
  const auto& table = settings_table();
  const auto it = std::ranges::find_if(table, [&](const Setting& s) { return name == s.name; });
  return it == table.end() ? nullptr : &*it;
}

std::string env_name(const std::string& setting) {
  std::string name = "HOSHIPAL_";
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char c : setting)
    name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

std::string trim(const std::string& text) {
  // With "\r" in the set, files with Windows line ends can be read, as getline removes just the
  // "\n".
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

struct Value {
  std::string text;
  std::string origin;  // "--name", "HOSHIPAL_NAME", "FILE:LINE"
};

// Collects texts without checking them, which load does after merging. An unknown name is an error
// at once, and a name given twice keeps the later line.
std::optional<std::string> read_file(const std::string& path, std::map<std::string, Value>& values) {
  std::ifstream in(path);
  if (!in) return fmt::format("cannot read the configuration file {}", path);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string content = trim(line);
    // A "#" starts a comment only at the beginning of a line: "chat-model = a # b" sets the value
    // "a # b".
    if (content.empty() || content.starts_with('#')) continue;
    // The first "=" splits, so a value may hold more of them, as a URI ending in
    // "?sslmode=require" does.
    const auto eq = content.find('=');
    if (eq == std::string::npos) return fmt::format("{}:{}: expected \"name = value\"", path, number);
    const std::string name = trim(content.substr(0, eq));
    if (find_setting(name) == nullptr || name == "config") {
      return fmt::format("{}:{}: unknown setting `{}`", path, number, name);
    }
    values[name] = Value{trim(content.substr(eq + 1)), fmt::format("{}:{}", path, number)};
  }
  return std::nullopt;
}

// Returns a path without creating anything. An empty STATE_DIRECTORY or XDG_DATA_HOME counts as
// unset, and without HOME the path is relative to the working directory.
std::string default_database(const Environment& env) {
  if (auto state = env("STATE_DIRECTORY"); state && !state->empty()) {
    return *state + "/service.sqlite";  // systemd's StateDirectory=
  }
  if (auto data = env("XDG_DATA_HOME"); data && !data->empty())
    return *data + "/hoshipal-service/service.sqlite";
  const auto home = env("HOME");
  return (home ? *home : std::string(".")) + "/.local/share/hoshipal-service/service.sqlite";
}

}  // namespace

// Fits the Environment type, so it can be handed to load. A variable set to the empty text is
// returned as such and stays distinct from an unset one, which matters when load merges the
// sources.
std::optional<std::string> process_environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string usage() {
  std::string text =
      "Usage: hoshipal-service [--config FILE] [--SETTING VALUE]...\n"
      "The HoshiPal chat proxy service: accounts by e-mail code, HTTP Basic authentication,\n"
      "chat and transcription relayed to an OpenAI-compatible upstream.\n\n"
      "Settings come from defaults, then FILE (\"name = value\" lines, # comments), then\n"
      "HOSHIPAL_<NAME> environment variables, then flags:\n";
  for (const Setting& s : settings_table()) {
    const std::string flag = fmt::format("--{}{}{}", s.name, *s.value_name != '\0' ? " " : "", s.value_name);
    text += fmt::format("  {:<36} {}\n", flag, s.help);
  }
  text += "  --help, --version\n";
  return text;
}

// Works in three passes: parse the flags, merge the sources by name, then apply the merged texts
// and fill in what depends on them. Flags are parsed first, although they win last, because
// --config names the file to read.
std::expected<std::variant<Settings, Help>, std::string> load(const std::vector<std::string>& args,
                                                              const Environment& env) {
  std::map<std::string, Value> flags;
  std::optional<std::string> config_file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help and version answer as soon as they are reached, before values are checked:
    // "--daily-limit lots --help" gives the help, while an unknown option ahead of it is an error.
    if (arg == "--help" || arg == "-h") return Help{usage()};
    if (arg == "--version") return Help{"hoshipal-service " HOSHIPAL_VERSION "\n"};
    if (!arg.starts_with("--")) return std::unexpected(fmt::format("unexpected argument `{}`", arg));
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      // The value must be copied out before resize cuts the name. The first "=" splits, so
      // "--database=a=b" gives "a=b".
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Setting* setting = find_setting(name);
    // config has no row in the table, so setting is null for it and the code below has to allow
    // for that.
    if (name != "config" && setting == nullptr)
      return std::unexpected(fmt::format("unknown option `--{}`", name));
    const bool is_switch = setting != nullptr && *setting->value_name == '\0';
    // A switch does not take the next argument: "--allow-client-model false" leaves "false" to be
    // refused as unexpected, and turning it off needs "--allow-client-model=false".
    if (!value) {
      if (is_switch) {
        value = "true";
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like, so "--daily-limit -1" reaches the
        // range check and gets its message.
        value = args[++i];
      } else {
        return std::unexpected(fmt::format("option `--{}` needs a value", name));
      }
    }
    if (name == "config") {
      config_file = *value;
    } else {
      flags[name] = Value{*value, "--" + name};
    }
  }

  // Later sources win: file, then environment, then flags.
  std::map<std::string, Value> values;
  // The variable is asked only when the flag is absent, so --config with an empty value runs
  // without a file even when HOSHIPAL_CONFIG is set.
  if (!config_file) config_file = env("HOSHIPAL_CONFIG");
  if (config_file && !config_file->empty()) {
    if (auto error = read_file(*config_file, values)) return std::unexpected(*error);
  }
  for (const Setting& s : settings_table()) {
    const std::string name = env_name(s.name);
    // A variable that is set but empty still replaces the file's value: it clears a plain text
    // setting, while a number setting then fails its check.
    if (auto value = env(name)) values[s.name] = Value{*value, name};
  }
  for (auto& [name, value] : flags) values[name] = std::move(value);

  Settings settings;
  std::string smtp_password_env = "HOSHIPAL_SMTP_PASSWORD";
  // Just the winning texts are checked, so a bad daily-limit in the file goes unnoticed when a
  // flag replaces it. A setting that no source names keeps its initial value from the struct.
  for (const Setting& s : settings_table()) {
    const auto it = values.find(s.name);
    if (it == values.end()) continue;
    // This row has no apply function, and calling an empty std::function throws. The variable's
    // name is needed just until the password is read below, so it stays a local.
    if (std::string_view(s.name) == "smtp-password-env") {
      smtp_password_env = it->second.text;
      continue;
    }
    if (auto problem = s.apply(settings, it->second.text)) {
      return std::unexpected(fmt::format("setting `{}` (from {}) {}", s.name, it->second.origin, *problem));
    }
  }

  // Must come before the key file's default, which is built from the database path.
  if (settings.database.empty()) settings.database = default_database(env);
  if (store::is_postgres_uri(settings.database)) {
    // Every instance on the database must key its hashes alike: a key file made up by
    // each would split pending codes and throttles between them without a word.
    if (settings.secret_file.empty()) {
      return std::unexpected(
          "with a PostgreSQL database, set `secret-file` to a key file that every instance on that "
          "database reads (the same 64 hex digits; make it once with `openssl rand -hex 32`)");
    }
  } else if (settings.secret_file.empty()) {
    settings.secret_file = settings.database + ".key";
  }
  // hardware_concurrency may return 0 when it cannot tell, hence the lower bound of one thread.
  if (settings.threads == 0)
    settings.threads = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
  // The two sides are equal when both settings are empty or both are set, so this one test refuses
  // none as well as two.
  if (settings.mail_outbox.empty() == settings.smtp_url.empty()) {
    return std::unexpected(
        "set one way to mail codes: `mail-outbox` (a folder, for local use) or `smtp-url` (a mail server)");
  }
  // Read after the loop, because the variable's name is itself a setting. A missing variable gives
  // an empty password and no error.
  if (!settings.smtp_url.empty()) settings.smtp_password = env(smtp_password_env).value_or("");
  if (!settings.upstream_url.empty()) {
    settings.upstream_api_key = env(settings.upstream_api_key_env).value_or("");
  }
  return settings;
}

}  // namespace hoshipal::service::config
