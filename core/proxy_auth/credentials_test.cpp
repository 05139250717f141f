// The credential store's rules over a keychain held in memory (the real Secret
// Service backend has its own tests): record format, strict reading, the usable rule,
// how keychain failures surface, and the proxy base URL.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "proxy_auth/proxy_auth.hpp"
#include "support/expected.hpp"
#include "support/memory_keychain.hpp"

namespace hoshipal::proxy_auth {
namespace {

using testing::MemoryKeychain;
using testing::ok;

// The whole text is compared, so an added space or a swapped key would fail, as would a change in
// how quotes, control characters or non-ASCII letters are written.
TEST(CredentialRecord, IsCompactJsonWithAccountIdFirst) {
  const struct {
    ProxyCredentials in;
    std::string out;
  } cases[] = {
      {{"acct-1", "pw"}, R"({"account_id":"acct-1","password":"pw"})"},
      {{" a ", "q\"uo\\te"}, R"({"account_id":" a ","password":"q\"uo\\te"})"},
      {{"ミルネル", "tab\there\nnl\x01"},
       "{\"account_id\":\"ミルネル\",\"password\":\"tab\\there\\nnl\\u0001\"}"},
      {{"", ""}, R"({"account_id":"","password":""})"},
  };
  for (const auto& c : cases) {
    const auto text = encode_record(c.in);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.out);
    // Decoding must give back the exact input. The last row, with both fields empty, shows that
    // the record format accepts what is_usable refuses.
    EXPECT_EQ(ok(decode_record(*text)), c.in);
  }
}

TEST(CredentialRecord, ReadsKeysInAnyOrderAndIgnoresOthers) {
  // The nested `password` is a number and would be a type error if it were taken for the real one.
  // The "}" inside a string checks that the scan does not end the object there.
  const auto record = decode_record(
      R"( { "extra": {"password": 1, "x": [1, "}"]}, "password" : "p",  "account_id":"a", "n": null } )");
  ASSERT_TRUE(record.has_value()) << record.error().to_string();
  EXPECT_EQ(*record, (ProxyCredentials{"a", "p"}));
  // Escaped spellings of the keys are the same keys.
  EXPECT_EQ(ok(decode_record(R"({"account\u005fid":"a","pass\u0077ord":"p"})")),
            (ProxyCredentials{"a", "p"}));
  // A byte order mark in front, as some editors and tools write one (found by fuzzing:
  // the key scanner used to trip over it and throw).
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(ok(decode_record(bom + R"( {"password":"p","account_id":"a"})")), (ProxyCredentials{"a", "p"}));
  // The mark's three bytes count as columns: the second `account_id` would start at column 19
  // without them, and is reported at 22.
  EXPECT_EQ(decode_record(bom + R"({"account_id":"a","account_id":"b","password":"p"})").error().to_string(),
            "json error: duplicate key `account_id` at line 1, column 22");
}

// Empty text is among the errors: an item that exists but holds nothing is not treated as a
// missing item. The rows also pin which place is named: the record's start for a missing key, the
// value for a wrong type, the second key for a duplicate.
TEST(CredentialRecord, RejectsWhatIsNotAValidRecord) {
  const struct {
    const char* text;
    const char* message;  // after "json error: "
  } cases[] = {
      {"not json", "parse error at line 1, column 2"},
      {"", "parse error at line 1, column 1"},
      {R"(["a","p"])", "invalid type: an array, expected a credentials object at line 1, column 1"},
      {R"({"account_id":"a"})", "missing key `password` at line 1, column 1"},
      {"\n  {\"password\":\"p\"}", "missing key `account_id` at line 2, column 3"},
      {R"({"account_id":1,"password":"p"})",
       "invalid type for `account_id`: a number, expected a string at line 1, column 15"},
      {R"({"account_id":"a","password":null})",
       "invalid type for `password`: null, expected a string at line 1, column 30"},
      {R"({"account_id":"a","password":"p","account_id":"b"})",
       "duplicate key `account_id` at line 1, column 34"},
      {R"({"password":"p","account_id":"a","password":"p"})",
       "duplicate key `password` at line 1, column 34"},
      {R"({"x":1,"account_id":"a","password":"p","x":2})", "duplicate key `x` at line 1, column 40"},
      {R"({"account_id":"a","password":"p"} trailing)", "parse error at line 1, column 37"},
  };
  for (const auto& c : cases) {
    const auto record = decode_record(c.text);
    // This has to stop the test, since error() may not be called on a result that holds a value.
    ASSERT_FALSE(record.has_value()) << c.text;
    EXPECT_EQ(record.error().kind(), MirunelError::Kind::Json) << c.text;
    const std::string text = record.error().to_string();
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(text.rfind("json error: ", 0), 0U) << text;
    // The message is looked for anywhere in the text, which leaves room for further detail around
    // it.
    EXPECT_NE(text.find(c.message), std::string::npos) << "text: " << text << "\nwanted: " << c.message;
  }
}

TEST(CredentialRecord, UsableNeedsANonBlankIdAndANonEmptyPassword) {
  // The ids made of U+3000, U+00A0 and U+2003 need a Unicode-aware test; one that knew only ASCII
  // spaces would call them usable. The row with " " as password shows that blankness matters for
  // the id alone.
  const struct {
    ProxyCredentials record;
    bool usable;
  } cases[] = {
      {{"a", "p"}, true},      {{" a ", " "}, true},     {{"", "p"}, false},
      {{" \t\n", "p"}, false}, {{"\u3000", "p"}, false}, {{"\u00a0\u2003", "p"}, false},
      {{"a", ""}, false},      {{"\u200b", "p"}, true},  // zero width space is not white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_usable(c.record), c.usable)
        << "[" << c.record.account_id << "] [" << c.record.password << "]";
  }
}

// The steps share one keychain and build on each other, so their order matters: write, replace,
// delete, then delete again.
TEST(CredentialStore, WritesReadsAndClearsTheOneItem) {
  MemoryKeychain keychain;
  ASSERT_TRUE(store_credentials(keychain, {" acct-1", "pa\"ss\\"}).has_value());
  EXPECT_EQ(keychain.items.size(), 1U);
  // The leading space of the id is kept in the stored text, and the reads below must return it
  // too.
  EXPECT_EQ(keychain.stored(), R"({"account_id":" acct-1","password":"pa\"ss\\"})");
  EXPECT_EQ(ok(load_credentials(keychain)),
            std::optional<ProxyCredentials>(ProxyCredentials{" acct-1", "pa\"ss\\"}));
  EXPECT_EQ(ok(load_account_status(keychain)), (AccountStatus{true, " acct-1"}));

  ASSERT_TRUE(store_credentials(keychain, {"acct-2", "x"}).has_value());  // replaces
  // Both writes use the same service and account, so the second replaces the secret and the count
  // stays at one.
  EXPECT_EQ(keychain.items.size(), 1U);
  EXPECT_EQ(ok(load_account_status(keychain)), (AccountStatus{true, "acct-2"}));

  ASSERT_TRUE(delete_credentials(keychain).has_value());
  EXPECT_TRUE(keychain.items.empty());
  EXPECT_EQ(ok(load_credentials(keychain)), std::optional<ProxyCredentials>());
  EXPECT_EQ(ok(load_account_status(keychain)), (AccountStatus{false, std::nullopt}));
  // The item is already gone here, so the keychain has nothing to remove and delete_credentials
  // must ignore that.
  EXPECT_TRUE(delete_credentials(keychain).has_value()) << "a missing item is success";
}

TEST(CredentialStore, UnusableRecordReadsAsAbsentAndStays) {
  MemoryKeychain keychain;
  // The text is put in directly, to set the stored data without going through encode_record.
  keychain.put(R"({"account_id":"   ","password":"p"})");
  EXPECT_EQ(ok(load_credentials(keychain)), std::optional<ProxyCredentials>());
  EXPECT_EQ(ok(load_account_status(keychain)), (AccountStatus{false, std::nullopt}));
  // Reading must not tidy up: the item is the same after both calls.
  EXPECT_EQ(keychain.stored(), R"({"account_id":"   ","password":"p"})");
}

TEST(CredentialStore, InvalidDataFailsEveryReadUntilReplaced) {
  MemoryKeychain keychain;
  keychain.put("{oops");
  // Two rounds show that a failed read neither repairs nor removes the item; otherwise the second
  // would get a different answer.
  for (int i = 0; i < 2; ++i) {
    const auto status = load_account_status(keychain);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().to_string().rfind("json error: ", 0), 0U);
  }
  // Storing does not decode the old record first, which is why a broken one can be replaced.
  ASSERT_TRUE(store_credentials(keychain, {"a", "p"}).has_value());
  EXPECT_EQ(ok(load_account_status(keychain)), (AccountStatus{true, "a"}));
}

TEST(CredentialStore, KeychainFailuresAreShellPathErrorsWithTheMessage) {
  MemoryKeychain keychain;
  // A good record is in place, so the errors below can only come from the keychain and not from
  // decoding.
  keychain.put(R"({"account_id":"a","password":"p"})");
  keychain.fail_with = "Secret Service: Cannot autolaunch D-Bus without X11 $DISPLAY";
  // The keychain's own message must come through unchanged behind the prefix for the error kind.
  const std::string expected =
      "shell path error: Secret Service: Cannot autolaunch D-Bus without X11 $DISPLAY";
  EXPECT_EQ(load_credentials(keychain).error().to_string(), expected);
  EXPECT_EQ(load_account_status(keychain).error().to_string(), expected);
  // This record encodes without trouble, so the failure is that of the write itself.
  EXPECT_EQ(store_credentials(keychain, {"b", "q"}).error().to_string(), expected);
  EXPECT_EQ(delete_credentials(keychain).error().to_string(), expected);
  EXPECT_EQ(load_credentials(keychain).error().kind(), MirunelError::Kind::ShellPath);
  keychain.fail_with.reset();
  // The old account is still there: neither the failed store of "b" nor the failed delete has
  // touched it.
  EXPECT_EQ(keychain.stored(), R"({"account_id":"a","password":"p"})") << "failed writes change nothing";
}

// The names are spelled out instead of using the constants, so a changed constant fails here. Such
// a change would leave accounts that are already stored under the old names unfound.
TEST(CredentialStore, EntryIsServiceHoshipalAccountProxyCredentials) {
  MemoryKeychain keychain;
  const auto item = entry(keychain);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->service(), "hoshipal");
  EXPECT_EQ(item->account(), "proxy_credentials");
}

class ProxyBaseUrl : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so an override left behind would reach later
  // tests. TearDown runs even when an assertion has ended the test early.
  void TearDown() override { ::unsetenv("MIRUNEL_PROXY_URL"); }
  // Sets the one config field that proxy_base_url reads and leaves the others at their defaults.
  static config::MirunelConfig with_base(std::string base) {
    config::MirunelConfig cfg;
    cfg.openai.base_url = std::move(base);
    return cfg;
  }
};

// The variable is cleared first because it may be set in the environment the tests are started
// from, and TearDown only helps afterwards.
TEST_F(ProxyBaseUrl, ComesFromTheConfigWithTrailingSlashesRemoved) {
  ::unsetenv("MIRUNEL_PROXY_URL");
  EXPECT_EQ(proxy_base_url(with_base("https://p.example")), "https://p.example");
  EXPECT_EQ(proxy_base_url(with_base("https://p.example/")), "https://p.example");
  // Every slash at the end goes, while the one before "api" stays.
  EXPECT_EQ(proxy_base_url(with_base("https://p.example/api///")), "https://p.example/api");
  // Nothing is left of a base made of slashes alone, and the empty result is returned as it is.
  EXPECT_EQ(proxy_base_url(with_base("///")), "");
}

TEST_F(ProxyBaseUrl, EnvironmentOverridesOnEveryCallEvenWhenEmpty) {
  // The config value ends in a slash, so the fallback checks at the end also show that it is
  // trimmed like an override.
  const auto cfg = with_base("https://from-config.example/");
  ::setenv("MIRUNEL_PROXY_URL", "http://127.0.0.1:9//", 1);
  EXPECT_EQ(proxy_base_url(cfg), "http://127.0.0.1:9");
  ::setenv("MIRUNEL_PROXY_URL", "http://other:1", 1);  // read anew, not cached
  EXPECT_EQ(proxy_base_url(cfg), "http://other:1");
  ::setenv("MIRUNEL_PROXY_URL", "", 1);
  // An empty override is not the same as an unset one: the config is not consulted.
  EXPECT_EQ(proxy_base_url(cfg), "");
  ::setenv("MIRUNEL_PROXY_URL", "http://bad-\xff", 1);  // not UTF-8: as if unset
  // The byte 0xFF never occurs in UTF-8, so the override is passed over as a whole and not
  // repaired.
  EXPECT_EQ(proxy_base_url(cfg), "https://from-config.example");
  ::unsetenv("MIRUNEL_PROXY_URL");
  EXPECT_EQ(proxy_base_url(cfg), "https://from-config.example");
}

}  // namespace
}  // namespace hoshipal::proxy_auth
