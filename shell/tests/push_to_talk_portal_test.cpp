// The push-to-talk key through the GlobalShortcuts portal, against the session bus of
// scripts/test-env.sh: without a portal it is unavailable; with the fake portal
// (fake_global_shortcuts_portal.py) the shortcut is bound in a session and its signals are
// the key going down and up. Needs no display.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "push_to_talk_key.hpp"
#include "support/child_process.hpp"
#include "support/test_paths.hpp"

namespace hoshipal::shell {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// Runs the default main context until `done` holds or `timeout` passes.
bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(5'000);
  }
  return true;
}

class PortalPushToTalk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "scripts/test-env.sh gave no session bus";
  }

  std::unique_ptr<PushToTalkKey> make_key() {
    return make_portal_push_to_talk_key([this](bool down) { edges_.push_back(down); },
                                        [this](const std::string& trigger) { changes_.push_back(trigger); });
  }

  // Binds and waits for the answer.
  static std::expected<Json, std::string> bind(PushToTalkKey& key, const char* text) {
    std::optional<std::expected<Json, std::string>> got;
    key.bind(parse_shortcut(text).value(), [&](std::expected<Json, std::string> r) { got = std::move(r); });
    if (!iterate_until([&] { return got.has_value(); })) return std::unexpected(std::string("no answer"));
    return *got;
  }

  std::vector<bool> edges_;
  std::vector<std::string> changes_;
};

std::unique_ptr<ChildProcess> start_fake_portal() {
  auto portal = std::make_unique<ChildProcess>(
      std::vector<std::string>{
          "/usr/bin/python3",
          (testing::source_dir() / "shell/tests/fake_global_shortcuts_portal.py").string()},
      std::map<std::string, std::optional<std::string>>{});
  const auto ready = portal->read_line(10s);
  EXPECT_EQ(ready, std::optional<std::string>("ready")) << portal->error_output();
  return portal;
}

TEST_F(PortalPushToTalk, WithoutAPortalOnTheBusTheKeyIsUnavailable) {
  auto key = make_key();
  const auto state = bind(*key, "Ctrl+Alt+Space");
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ((*state)["state"], "unavailable") << state->dump();
  EXPECT_TRUE((*state)["reason"].get<std::string>().starts_with(
      "the desktop offers no global shortcuts (org.freedesktop.portal.GlobalShortcuts): "))
      << state->dump();
}

TEST_F(PortalPushToTalk, BindsTheShortcutInASessionAndReportsItsActivation) {
  auto portal = start_fake_portal();
  auto key = make_key();
  portal->write_line("describe Press Ctrl + Alt + Space");
  const auto state = bind(*key, "Ctrl+Alt+Space");
  ASSERT_TRUE(state.has_value()) << state.error() << "\n" << portal->error_output();
  // What the desktop calls the trigger is what the settings show.
  EXPECT_EQ(*state,
            Json::parse(R"({"state":"on","shortcut":"Press Ctrl + Alt + Space","backend":"portal"})"));
  const auto session = portal->read_line(5s);
  ASSERT_TRUE(session && session->starts_with("session /org/freedesktop/portal/desktop/session/"))
      << *session;
  const std::string path = session->substr(8);
  EXPECT_EQ(portal->read_line(5s),
            std::optional<std::string>("bind " + path + " push-to-talk CTRL+ALT+space"));

  portal->write_line("activate");
  ASSERT_TRUE(iterate_until([&] { return edges_.size() == 1; })) << "no Activated";
  portal->write_line("activate");  // a repeated activation is still one press
  portal->write_line("deactivate");
  ASSERT_TRUE(iterate_until([&] { return edges_.size() == 2; })) << "no Deactivated";
  EXPECT_EQ(edges_, (std::vector<bool>{true, false}));

  // Another shortcut: the old session is closed and a new one binds it.
  portal->write_line("describe");
  portal->write_line("activate");
  ASSERT_TRUE(iterate_until([&] { return edges_.size() == 3; }));
  const auto second = bind(*key, "Super+F9");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ((*second)["shortcut"], "Super+F9") << "no description: the shortcut's own text";
  EXPECT_EQ(edges_, (std::vector<bool>{true, false, true, false})) << "a held key is released by a rebind";
  EXPECT_EQ(portal->read_line(5s), std::optional<std::string>("closed " + path));
  const auto next = portal->read_line(5s);
  ASSERT_TRUE(next && next->starts_with("session ")) << *next;
  EXPECT_EQ(portal->read_line(5s),
            std::optional<std::string>("bind " + next->substr(8) + " push-to-talk LOGO+F9"));
  // The new session's shortcut is the key now.
  edges_.clear();
  portal->write_line("activate");
  ASSERT_TRUE(iterate_until([&] { return edges_.size() == 1; }));

  // Turned off: the session ends.
  std::optional<std::expected<Json, std::string>> off;
  key->bind(std::nullopt, [&](std::expected<Json, std::string> r) { off = std::move(r); });
  ASSERT_TRUE(off.has_value()) << "off answers at once";
  EXPECT_EQ(off->value(), Json::parse(R"({"state":"off","backend":"portal"})"));
  EXPECT_EQ(edges_, (std::vector<bool>{true, false}));
  EXPECT_EQ(portal->read_line(5s), std::optional<std::string>("closed " + next->substr(8)));
}

TEST_F(PortalPushToTalk, ATriggerChangedInTheDesktopsSettingsIsReportedForItsOwnSessionOnly) {
  auto portal = start_fake_portal();
  auto key = make_key();
  const auto state = bind(*key, "Ctrl+Alt+Space");
  ASSERT_TRUE(state.has_value()) << state.error() << "\n" << portal->error_output();
  ASSERT_TRUE(portal->read_line(5s).value_or("").starts_with("session "));
  ASSERT_TRUE(portal->read_line(5s).value_or("").starts_with("bind "));

  // Another program's session changing its shortcut is none of ours; then ours, twice: the
  // second time the desktop took the trigger away.
  portal->write_line("change-elsewhere Ctrl+F1");
  portal->write_line("change Ctrl+Shift+K");
  ASSERT_TRUE(iterate_until([&] { return !changes_.empty(); })) << "no ShortcutsChanged";
  portal->write_line("change");
  ASSERT_TRUE(iterate_until([&] { return changes_.size() == 2; }));
  EXPECT_EQ(changes_, (std::vector<std::string>{"Ctrl+Shift+K", ""}));

  // The key still works through the session it was bound in; a closed session reports nothing.
  portal->write_line("activate");
  ASSERT_TRUE(iterate_until([&] { return edges_.size() == 1; }));
  std::optional<std::expected<Json, std::string>> off;
  key->bind(std::nullopt, [&](std::expected<Json, std::string> r) { off = std::move(r); });
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(portal->read_line(5s).value_or("").substr(0, 7), "closed ");
  portal->write_line("change Ctrl+Alt+J");
  iterate_until([] { return false; }, 500ms);
  EXPECT_EQ(changes_.size(), 2U) << changes_.back();
}

TEST_F(PortalPushToTalk, ACancelledDialogIsAnErrorAndANewerBindAnswersTheOlderOne) {
  auto portal = start_fake_portal();
  auto key = make_key();
  portal->write_line("cancel");
  // Give the fake a moment to read the command before the bind reaches it.
  iterate_until([] { return false; }, 300ms);
  const auto cancelled = bind(*key, "Ctrl+Alt+Space");
  ASSERT_FALSE(cancelled.has_value()) << cancelled->dump();
  EXPECT_EQ(cancelled.error(), "the shortcut was not bound: the desktop's dialog was cancelled");

  std::optional<std::expected<Json, std::string>> first;
  key->bind(parse_shortcut("Ctrl+Alt+Space").value(),
            [&](std::expected<Json, std::string> r) { first = std::move(r); });
  const auto second = bind(*key, "Ctrl+Alt+P");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->error(), "replaced by a newer shortcut");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ((*second)["shortcut"], "CTRL+ALT+p") << "the fake describes a trigger by its own text";
}

}  // namespace
}  // namespace hoshipal::shell
