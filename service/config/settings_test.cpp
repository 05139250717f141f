/*
 * Tests load through a small helper that pairs a map serving as the environment with a list of
 * arguments, so the results do not depend on the variables of the real process. Covered are
 * defaults, the order of the sources, the handling of secrets, exact error texts and the help.
 * Tests that need a configuration file write one to the temporary directory, with the process id
 * in its name, and remove it at the end.
 */
#include "service/config/settings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace hoshipal::service::config {
namespace {

// One run of load. As an aggregate it takes the environment first and the arguments second, so
// Call{{}, {"stray"}} has an empty environment and one argument.
struct Call {
  std::map<std::string, std::string> env;
  std::vector<std::string> args;

  std::expected<std::variant<Settings, Help>, std::string> operator()() const {
    // The lambda borrows this Call, which works because load uses the environment during the call
    // and does not keep it.
    return load(args, [this](const std::string& name) -> std::optional<std::string> {
      const auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional(it->second);
    });
  }
  // Expects success. EXPECT_TRUE does not end the test, so after a failure, or for Help, default
  // Settings are returned instead of reading a value that is not there.
  Settings settings() const {
    auto r = (*this)();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r && std::holds_alternative<Settings>(*r) ? std::get<Settings>(*r) : Settings{};
  }
  // The counterpart for failures: an unexpected success is recorded and gives an empty text.
  std::string error() const {
    auto r = (*this)();
    EXPECT_FALSE(r.has_value());
    return r ? "" : r.error();
  }
};

TEST(Settings, DefaultsNeedOnlyAWayToMail) {
  const Settings s = Call{{{"HOME", "/home/aki"}}, {"--mail-outbox", "/tmp/outbox"}}.settings();
  EXPECT_EQ(s.listen_host, "127.0.0.1");
  EXPECT_EQ(s.listen_port, 8787);
  EXPECT_EQ(s.database, "/home/aki/.local/share/hoshipal-service/service.sqlite");
  EXPECT_EQ(s.secret_file, s.database + ".key");
  EXPECT_EQ(s.mail_outbox, "/tmp/outbox");
  EXPECT_TRUE(s.upstream_url.empty());
  EXPECT_EQ(s.daily_limit, 200);
  EXPECT_EQ(s.code_validity, std::chrono::seconds(600));
  // The count depends on the machine, so just the lower bound can be tested.
  EXPECT_GE(s.threads, 1);
  EXPECT_EQ(s.password_memory_mib, 19U);
  EXPECT_EQ(s.password_passes, 2U);

  // Both variables are set to show that STATE_DIRECTORY goes before XDG_DATA_HOME.
  const Call systemd{{{"STATE_DIRECTORY", "/var/lib/hoshipal-service"}, {"XDG_DATA_HOME", "/x"}},
                     {"--mail-outbox", "o"}};
  EXPECT_EQ(systemd.settings().database, "/var/lib/hoshipal-service/service.sqlite");
  const Call xdg{{{"XDG_DATA_HOME", "/x"}}, {"--mail-outbox", "o"}};
  EXPECT_EQ(xdg.settings().database, "/x/hoshipal-service/service.sqlite");
}

TEST(Settings, APostgresqlDatabaseNeedsAnExplicitSecretFile) {
  // Both spellings of the scheme must be taken for PostgreSQL; as a SQLite path, either would get
  // a default key file and no error.
  for (const char* uri : {"postgresql://hoshipal@db/hoshipal", "postgres:///hoshipal?host=/run/postgresql"}) {
    const std::string error = Call{{}, {"--mail-outbox", "o", "--database", uri}}.error();
    EXPECT_NE(error.find("with a PostgreSQL database, set `secret-file`"), std::string::npos) << error;
    // The same arguments pass once the key file is named, here through the environment.
    const Settings s = Call{
        {{"HOSHIPAL_SECRET_FILE", "/etc/hoshipal/key"}},
        {"--mail-outbox", "o", "--database",
         uri}}.settings();
    EXPECT_EQ(s.database, uri);
    EXPECT_EQ(s.secret_file, "/etc/hoshipal/key");
  }
}

// The settings differ in how many sources give them: daily-limit stands in all three, chat-model
// in the file and the environment, and the others in one, so each step of the order shows.
TEST(Settings, FlagsBeatTheEnvironmentWhichBeatsTheFile) {
  const auto file =
      std::filesystem::temp_directory_path() / ("hoshipal-settings-" + std::to_string(::getpid()));
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before load opens it.
  std::ofstream(file) << "# a comment\n\n"
                         "daily-limit = 7\n"
                         "chat-model = from-file\n"
                         "  transcription-model=whisper-file  \n"
                         "mail-outbox = /file/outbox\n";
  const Settings s = Call{
      {{"HOSHIPAL_CHAT_MODEL", "from-env"}, {"HOSHIPAL_DAILY_LIMIT", "8"}},
      {"--config", file.string(), "--daily-limit=9", "--listen",
       "[::1]:0"}}.settings();
  // The file's 7 and the environment's 8 both lose to the flag's 9.
  EXPECT_EQ(s.daily_limit, 9);
  EXPECT_EQ(s.chat_model, "from-env");
  EXPECT_EQ(s.transcription_model, "whisper-file");
  EXPECT_EQ(s.mail_outbox, "/file/outbox");
  EXPECT_EQ(s.listen_host, "::1");
  EXPECT_EQ(s.listen_port, 0);
  std::filesystem::remove(file);
}

TEST(Settings, SecretsComeOnlyFromTheVariablesTheSettingsName) {
  const Settings s = Call{
      {{"HOSHIPAL_UPSTREAM_API_KEY", "sk-default"}, {"MY_KEY", "sk-mine"}, {"MAIL_PW", "pw"}},
      {"--upstream-url", "https://api.openai.com/v1///", "--upstream-api-key-env", "MY_KEY", "--smtp-url",
       "smtps://mail.example:465", "--smtp-password-env",
       "MAIL_PW"}}.settings();
  EXPECT_EQ(s.upstream_url, "https://api.openai.com/v1");
  // The default variable is set as well, so this shows that the one named by the setting replaces
  // it.
  EXPECT_EQ(s.upstream_api_key, "sk-mine");
  EXPECT_EQ(s.smtp_password, "pw");
  const Call default_key{{{"HOSHIPAL_UPSTREAM_API_KEY", "sk-default"}},
                         {"--upstream-url", "http://127.0.0.1:8080/v1", "--mail-outbox", "o"}};
  EXPECT_EQ(default_key.settings().upstream_api_key, "sk-default");
  // The table has a setting for the variable's name but none for the key itself, so a key given as
  // a flag is refused as unknown.
  const Call on_command_line{{}, {"--upstream-api-key", "sk-on-the-command-line", "--mail-outbox", "o"}};
  EXPECT_EQ(on_command_line.error(), "unknown option `--upstream-api-key`");
}

TEST(Settings, ErrorsNameTheSettingAndWhereItCameFrom) {
  const auto file =
      std::filesystem::temp_directory_path() / ("hoshipal-settings-bad-" + std::to_string(::getpid()));
  // The unknown name stands on the second line, which the expected text below shows as ":2:".
  std::ofstream(file) << "mail-outbox = o\nno-such-thing = 1\n";
  struct Case {
    Call run;
    std::string error;
  };
  // The texts are compared whole, so a change of wording in load or its helpers has to be made
  // here too. Values are checked before the way to mail, so the bad smtp-url gets its own message.
  const Case cases[] = {
      {{{}, {"--mail-outbox", "o", "--daily-limit", "lots"}},
       "setting `daily-limit` (from --daily-limit) must be a whole number from 0 to 1000000000"},
      {{{{"HOSHIPAL_DAILY_LIMIT", "-1"}}, {"--mail-outbox", "o"}},
       "setting `daily-limit` (from HOSHIPAL_DAILY_LIMIT) must be a whole number from 0 to 1000000000"},
      {{{}, {"--mail-outbox", "o", "--listen", "8080"}},
       "setting `listen` (from --listen) must be HOST:PORT"},
      {{{}, {"--mail-outbox", "o", "--listen", "h:70000"}},
       "setting `listen` (from --listen) must be HOST:PORT with a port from 0 to 65535"},
      {{{}, {"--mail-outbox", "o", "--upstream-url", "ftp://x"}},
       "setting `upstream-url` (from --upstream-url) must be an absolute http:// or https:// URL"},
      {{{}, {"--smtp-url", "http://mail"}},
       "setting `smtp-url` (from --smtp-url) must start with smtp:// or smtps://"},
      {{{}, {"--mail-outbox", "o", "--password-hash-memory", "8"}},
       "setting `password-hash-memory` (from --password-hash-memory) must be a whole number from 19 to 4096"},
      {{{}, {}},
       "set one way to mail codes: `mail-outbox` (a folder, for local use) or `smtp-url` (a mail server)"},
      {{{}, {"--mail-outbox", "o", "--smtp-url", "smtp://m"}},
       "set one way to mail codes: `mail-outbox` (a folder, for local use) or `smtp-url` (a mail server)"},
      {{{}, {"--mail-outbox"}}, "option `--mail-outbox` needs a value"},
      {{{}, {"--bogus", "1"}}, "unknown option `--bogus`"},
      {{{}, {"stray"}}, "unexpected argument `stray`"},
      {{{}, {"--config", file.string()}}, file.string() + ":2: unknown setting `no-such-thing`"},
      {{{}, {"--config", "/nonexistent/hoshipal.conf"}},
       "cannot read the configuration file /nonexistent/hoshipal.conf"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run.error(), c.error);
  std::filesystem::remove(file);
}

TEST(Settings, HelpListsEverySetting) {
  // A valid flag goes first to show that --help also works after other flags. No way to mail is
  // given, since load returns before that check.
  const Call help{{}, {"--daily-limit", "3", "--help"}};
  auto r = help();
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(std::holds_alternative<Help>(*r));
  const std::string& text = std::get<Help>(*r).text;
  // The value names are searched too; "--database PATH" matches the start of "--database
  // PATH|URI".
  for (const char* flag : {"--listen HOST:PORT", "--database PATH", "--mail-outbox DIR", "--upstream-url URL",
                           "--upstream-api-key-env VAR", "--chat-model MODEL", "--transcription-model MODEL",
                           "--daily-limit N"}) {
    EXPECT_NE(text.find(flag), std::string::npos) << flag;
  }
}

}  // namespace
}  // namespace hoshipal::service::config
