/*
 * Pins down the behaviour of the auth code, from header and address parsing up to the full
 * credential check. The parsers are tested with tables of inputs, and the cache tests pass their
 * own clock values instead of sleeping. The last group runs the Authenticator on an io_context
 * over a real SQLite store, with a single thread in each pool so that a test can hold one up.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <latch>
#include <set>

#include "service/auth/authenticator.hpp"
#include "service/auth/basic.hpp"
#include "service/auth/credential_cache.hpp"
#include "service/auth/email.hpp"
#include "service/auth/passwords.hpp"
#include "service/auth/secrets.hpp"
#include "service/store/sqlite_store.hpp"

namespace hoshipal::service::auth {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

std::string b64(std::string_view raw) {
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the closing NUL that sodium writes, which must not end up in the
  // header.
  out.resize(out.size() - 1);
  return out;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X's in place, so it needs a writable buffer rather than a literal.
    std::string pattern = (fs::temp_directory_path() / "hoshipal-auth-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Registered below during static initialisation, so SetUp runs before the first test. sodium_init
// answers 1 when the library is initialised already, hence the check for at least 0.
struct SodiumInit : ::testing::Environment {
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
};
// GoogleTest takes ownership of the environment and deletes it.
const auto* const kSodium = ::testing::AddGlobalTestEnvironment(new SodiumInit);

TEST(BasicCredentials, AcceptsTheSchemeInAnyCaseAndSplitsAtTheFirstColon) {
  struct Case {
    std::string header;
    std::string user;
    std::string password;
  };
  const Case cases[] = {
      {"Basic " + b64("acct:secret pw"), "acct", "secret pw"},
      {"basic " + b64("acct:secret"), "acct", "secret"},
      {"BASIC   " + b64("acct:secret") + "  ", "acct", "secret"},
      {"Basic " + b64("a@example.com:p:w:"), "a@example.com", "p:w:"},
      {"Basic " + b64("acct:"), "acct", ""},
      {"Basic " + b64("ユーザー:パスワード"), "ユーザー", "パスワード"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_basic(c.header);
    ASSERT_TRUE(parsed.has_value()) << c.header;
    EXPECT_EQ(parsed->user, c.user) << c.header;
    EXPECT_EQ(parsed->password, c.password) << c.header;
  }
}

TEST(BasicCredentials, RefusesEverythingElse) {
  // The 11 bytes of "acct:secret" encode to 16 characters, so keeping 14 leaves an incomplete last
  // group. The NUL case gives its length, 12, because a plain literal would end at the NUL and
  // pass as "acct:se".
  const std::string refused[] = {
      "",
      "Basic",
      "Basic ",
      "Bearer " + b64("acct:secret"),
      "Basic" + b64("acct:secret"),                      // no space after the scheme
      "Basic " + b64("no colon here"),                   // no colon
      "Basic " + b64(":password"),                       // no user
      "Basic !!!notbase64!!!",                           // not Base64
      "Basic " + b64("acct:secret").substr(0, 14),       // padding cut off
      "Basic " + b64(std::string("acct:se\0cret", 12)),  // NUL
      "Basic " + b64("ac\nct:secret"),                   // control character in the user
      "Basic " + b64("acct:secret\x7f"),                 // DEL
      "Basic " + b64("acct:\xff\xfe"),                   // not UTF-8
      "Basic " + b64("acct:a") + " " + b64("b:c"),       // two tokens
  };
  for (const std::string& header : refused) EXPECT_FALSE(parse_basic(header).has_value()) << header;
}

TEST(EmailAddresses, KeepTheMailboxAsTypedAndKeyByLowerCase) {
  struct Case {
    std::string text;
    std::string mailbox;
    std::string key;
  };
  // Trimming and lower-casing are separate: the mailbox loses only the outer white space, while
  // the key also has its ASCII letters lowered. Tags such as "+chat" stay in both.
  const Case cases[] = {
      {"aki@example.com", "aki@example.com", "aki@example.com"},
      {"  Aki.Tanaka+chat@Example.COM \n", "Aki.Tanaka+chat@Example.COM", "aki.tanaka+chat@example.com"},
      {"o'neil@mail.example.co.jp", "o'neil@mail.example.co.jp", "o'neil@mail.example.co.jp"},
      {"me@localhost", "me@localhost", "me@localhost"},
      {"ゆき@例え.jp", "ゆき@例え.jp", "ゆき@例え.jp"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_email(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->mailbox, c.mailbox);
    EXPECT_EQ(parsed->key, c.key);
  }
}

TEST(EmailAddresses, RefuseWhatIsNotAPlainAddress) {
  // The long cases sit beyond the limits: a local part of 65 bytes against 64, and an address of 4
  // + 251 + 4 = 259 bytes against 254. The line break before "Bcc" is inside the text, so trimming
  // does not remove it and the domain check has to refuse it.
  const std::string refused[] = {"",
                                 "   ",
                                 "plain",
                                 "@example.com",
                                 "aki@",
                                 "aki@@example.com",
                                 "a b@example.com",
                                 "aki@exa mple.com",
                                 "\"quoted\"@example.com",
                                 "Aki <aki@example.com>",
                                 "aki@[127.0.0.1]",
                                 ".aki@example.com",
                                 "aki.@example.com",
                                 "a..ki@example.com",
                                 "aki@example..com",
                                 "aki@-example.com",
                                 "aki@example.com.",
                                 "aki@example.com\r\nBcc: x@y.z",
                                 std::string(65, 'a') + "@example.com",
                                 "aki@" + std::string(251, 'e') + ".com",
                                 "aki@ex\xff.com",
                                 "x'); DROP TABLE accounts;--@example.com"};
  for (const std::string& text : refused) EXPECT_FALSE(parse_email(text).has_value()) << text;
}

TEST(NewPasswords, CountCharactersNotBytesAndRefuseControlCharacters) {
  struct Case {
    std::string password;
    bool usable;
  };
  // Both ends are inclusive: 8 and 1024 characters pass, 7 and 1025 do not. The NUL case passes
  // its length so that the string does not stop at "pass".
  const Case cases[] = {
      {"1234567", false},
      {"12345678", true},
      {"        ", true},          // spaces are characters; the page does not trim them
      {"パスワード", false},       // 5 characters, 15 bytes
      {"パスワードです。", true},  // 8 characters
      {"pass\tword", false},
      {std::string("pass\0word", 9), false},
      {std::string(1024, 'x'), true},
      {std::string(1025, 'x'), false},
      {"pass\xffword", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!new_password_problem(c.password).has_value(), c.usable) << c.password;
  }
  EXPECT_EQ(new_password_problem("short").value(), "The password must be at least 8 characters long.");
}

TEST(Passwords, HashWithArgon2idAtTheMinimumCostAndVerify) {
  auto hash = hash_password("correct horse", PasswordCost{});
  ASSERT_TRUE(hash.has_value());
  // The encoded hash names its own algorithm and cost, so this prefix shows which settings were
  // really used.
  EXPECT_TRUE(hash->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *hash;
  EXPECT_TRUE(verify_password(*hash, "correct horse"));
  EXPECT_FALSE(verify_password(*hash, "correct horsE"));
  EXPECT_FALSE(verify_password(*hash, ""));
  // Each call draws a new salt, so hashes can be checked only with verify_password, not by
  // comparing two of them.
  auto again = hash_password("correct horse", PasswordCost{});
  EXPECT_NE(*again, *hash) << "salted";
  EXPECT_FALSE(verify_password("", "x"));
  EXPECT_FALSE(verify_password("$2y$10$bcryptlooking", "x"));
}

TEST(ServiceSecret, IsCreatedPrivateOnceAndReadBackTheSame) {
  TempDir dir;
  // The "keys" folder does not exist yet, so creating the secret has to create it too.
  const fs::path path = dir.path() / "keys" / "service.key";
  auto first = ServiceSecret::load_or_create(path);
  ASSERT_TRUE(first.has_value()) << first.error();
  // Masked with `all` and compared for equality, so a stray group or other bit fails the test as
  // well as a missing owner bit.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto second = ServiceSecret::load_or_create(path);
  ASSERT_TRUE(second.has_value());
  // Two secrets are compared through what they hash: equal output for equal input shows that the
  // second load read the same key.
  EXPECT_EQ(first->hash("code", {"a", "1"}), second->hash("code", {"a", "1"}));
  EXPECT_NE(first->hash("code", {"a", "1"}), ServiceSecret::random().hash("code", {"a", "1"}));
  EXPECT_EQ(first->hash("code", {"a", "1"}).size(), 32U);
  // Parts are length-prefixed, purposes separate.
  EXPECT_NE(first->hash("x", {"ab", "c"}), first->hash("x", {"a", "bc"}));
  EXPECT_NE(first->hash("x", {"a"}), first->hash("y", {"a"}));

  // The temporary stream closes at the end of this statement, so the text is in the file before it
  // is loaded.
  std::ofstream(dir.path() / "bad.key") << "not hex\n";
  auto bad = ServiceSecret::load_or_create(dir.path() / "bad.key");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("64 hexadecimal digits"), std::string::npos) << bad.error();
}

TEST(ServiceSecret, APathThatCannotBeLookedAtIsAnErrorNotACrash) {
  TempDir dir;
  // A link loop: looking at anything below it fails even for root, as a folder without
  // search permission does for the service's user.
  fs::create_directory_symlink("loop", dir.path() / "loop");
  const fs::path path = dir.path() / "loop" / "service.key";
  // Both functions must hand the failure back as a value; an exception from a filesystem call
  // would fail the test.
  for (auto* open : {&ServiceSecret::load_or_create, &ServiceSecret::load}) {
    auto secret = open(path);
    ASSERT_FALSE(secret.has_value());
    EXPECT_NE(secret.error().find("cannot read the secret file " + path.string()), std::string::npos)
        << secret.error();
  }
}

TEST(Codes, AreSixDigitsAndVary) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string code = new_code();
    ASSERT_EQ(code.size(), 6U);
    ASSERT_TRUE(std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; })) << code;
    seen.insert(code);
  }
  // Among 200 even draws from a million codes a repeat is rare (about 0.02 expected), so the bound
  // leaves ample room for chance yet catches a stuck generator.
  EXPECT_GT(seen.size(), 190U);
  EXPECT_TRUE(equal_in_constant_time("123456", "123456"));
  EXPECT_FALSE(equal_in_constant_time("123456", "123457"));
  EXPECT_FALSE(equal_in_constant_time("123456", "12345"));
}

TEST(CredentialCache, RemembersUntilItsTimeToLivePerPasswordAndStoredHash) {
  // Every call gets its time from `t0`. The entry ends at t0 + 60, so 59 seconds still hits and 60
  // misses. The last look-up also erases the entry, so it has to stay last.
  CredentialCache cache(std::chrono::seconds(60), 10);
  const auto t0 = CredentialCache::Clock::now();
  cache.remember("a@example.com", "pw", "$stored1", t0);
  EXPECT_TRUE(cache.verified("a@example.com", "pw", "$stored1", t0 + std::chrono::seconds(59)));
  EXPECT_FALSE(cache.verified("a@example.com", "pw2", "$stored1", t0));
  EXPECT_FALSE(cache.verified("id-1", "pw", "$stored1", t0)) << "keyed by the user name as sent";
  EXPECT_FALSE(cache.verified("a@example.com", "pw", "$stored2", t0)) << "a new stored hash misses";
  EXPECT_FALSE(cache.verified("a@example.com", "pw", "$stored1", t0 + std::chrono::seconds(60)));
}

TEST(CredentialCache, AFullCacheMakesRoomOnlyFromExpiredEntries) {
  // With a lifetime of 10 seconds, u1 ends at 10 and u2 at 15. At 6 both are live, so u3 is
  // dropped; at 11 only u1 has ended, and u3 takes its place beside u2.
  CredentialCache cache(std::chrono::seconds(10), 2);
  const auto t0 = CredentialCache::Clock::now();
  cache.remember("u1", "p", "$h", t0);
  cache.remember("u2", "p", "$h", t0 + std::chrono::seconds(5));
  cache.remember("u3", "p", "$h", t0 + std::chrono::seconds(6));
  EXPECT_FALSE(cache.verified("u3", "p", "$h", t0 + std::chrono::seconds(6)));
  cache.remember("u3", "p", "$h", t0 + std::chrono::seconds(11));
  EXPECT_TRUE(cache.verified("u3", "p", "$h", t0 + std::chrono::seconds(11)));
  EXPECT_EQ(cache.size(), 2U);
}

class AuthenticatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::open_sqlite_store(dir_.path() / "s.sqlite", 2);
    ASSERT_TRUE(opened.has_value());
    store_ = std::move(*opened);
    // The Authenticator keeps a reference to the store, so the store has to be open and in place
    // first.
    auth_ = std::make_unique<Authenticator>(*store_, store_pool_, hash_pool_, cache_, PasswordCost{});
    set_password("right password");
  }

  // Signs the account up, or gives it a new password, the way verification does.
  void set_password(const std::string& password) {
    // The code is put in and redeemed with the same "h". This changes the stored hash without
    // touching the authenticator or its cache, which the last test relies on.
    ASSERT_TRUE(store_->put_code({"aki@example.com", "h", 100}).has_value());
    auto hash = hash_password(password, PasswordCost{});
    auto redeemed = store_->redeem_code("aki@example.com", "h", "aki@example.com", *hash, kId, 1);
    // The first test is for a store error, the second for the answer itself.
    ASSERT_TRUE(redeemed && *redeemed);
  }

  AuthResult check(const std::string& user, const std::string& password) {
    AuthResult result;
    asio::co_spawn(
        loop_,
        [&]() -> async::Task<void> {
          BasicCredentials credentials{user, password};
          result = co_await auth_->check(std::move(credentials));
        },
        asio::detached);
    loop_.run();
    // A loop that ran out of work stays stopped, and the next `run()` would return at once without
    // this.
    loop_.restart();
    return result;
  }

  static constexpr const char* kId = "0a1b2c3d-0000-4000-8000-000000000001";
  // Members are destroyed in reverse order: the loop and the authenticator go before the cache,
  // pools and store they use, and the directory goes last, after the store object. Keep this order
  // when adding members.
  TempDir dir_;
  std::unique_ptr<store::Store> store_;
  async::BlockingPool store_pool_{1};
  async::BlockingPool hash_pool_{1};
  CredentialCache cache_{std::chrono::seconds(60), 100};
  std::unique_ptr<Authenticator> auth_;
  asio::io_context loop_;
};

TEST_F(AuthenticatorTest, AcceptsTheIdOrTheAddressInAnyCaseAndAnswersTheCanonicalId) {
  // The capital forms must find the same account, and the answer is the stored id rather than the
  // name as typed.
  for (const std::string& user : {std::string(kId), std::string("0A1B2C3D-0000-4000-8000-000000000001"),
                                  std::string("aki@example.com"), std::string("AKI@Example.COM")}) {
    const AuthResult r = check(user, "right password");
    EXPECT_EQ(r.status, AuthResult::Status::Accepted) << user;
    EXPECT_EQ(r.account_id, kId) << user;
  }
}

TEST_F(AuthenticatorTest, RefusesWrongPasswordsAndUnknownUsersAlike) {
  // These take different ways to the same answer: a wrong password for a known account, names the
  // store does not know, and "bad@@address", which fails to parse and is not looked up at all.
  // "not an id" has no "@" and so is looked up as an id.
  for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
           {kId, "wrong password"},
           {"aki@example.com", "Right password"},
           {"nobody@example.com", "right password"},
           {"0a1b2c3d-0000-4000-8000-000000000002", "right password"},
           {"not an id", "right password"},
           {"bad@@address", "right password"}}) {
    const AuthResult r = check(user, password);
    EXPECT_EQ(r.status, AuthResult::Status::Refused) << user;
    EXPECT_TRUE(r.account_id.empty());
  }
  EXPECT_EQ(cache_.size(), 0U) << "nothing refused is remembered";
}

TEST_F(AuthenticatorTest, ARememberedPasswordSkipsTheHashUntilThePasswordChanges) {
  ASSERT_EQ(check("aki@example.com", "right password").status, AuthResult::Status::Accepted);
  EXPECT_EQ(cache_.size(), 1U);
  // With the hashing pool's only thread held up, a remembered password still passes.
  std::latch release(1);
  // The latch opens only after the check below has returned. A hash queued behind `hold` would
  // therefore keep `loop_.run()` from returning, so getting past it shows that the cache answered.
  auto hold = [&] { release.wait(); };
  asio::co_spawn(loop_, hash_pool_.run(std::move(hold)), asio::detached);
  const auto start = std::chrono::steady_clock::now();
  AuthResult cached;
  asio::co_spawn(
      loop_,
      [&]() -> async::Task<void> {
        BasicCredentials credentials{"aki@example.com", "right password"};
        cached = co_await auth_->check(std::move(credentials));
        release.count_down();
      },
      asio::detached);
  loop_.run();
  loop_.restart();
  EXPECT_EQ(cached.status, AuthResult::Status::Accepted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Changed in the store alone, as another instance on the same database does it: the
  // remembered old password is refused at once.
  set_password("a new password");
  // The new stored hash gives another cache key, so the old password misses, is hashed against the
  // new value and fails. The entry for it may still be in the cache.
  EXPECT_EQ(check("aki@example.com", "right password").status, AuthResult::Status::Refused);
  EXPECT_EQ(check("aki@example.com", "a new password").status, AuthResult::Status::Accepted);
}

}  // namespace
}  // namespace hoshipal::service::auth
