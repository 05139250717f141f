// Real windows under X: shell_harness (the shell with tests/fixture/) and hoshipal
// itself, driven through the page and inspected with xwininfo, xprop and xdotool.
// Runs inside scripts/test-env.sh, which provides Xvfb, xcompmgr and a session bus.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "platform/temp_app_handle.hpp"
#include "support/child_process.hpp"
#include "support/shell_command.hpp"
#include "support/test_paths.hpp"

namespace hoshipal {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using testing::run_shell;
using testing::shell_quoted;
using testing::TempDir;
namespace fs = std::filesystem;

std::string shell_harness() { return testing::program("shell_harness").string(); }
std::string hoshipal_app() { return testing::program("hoshipal").string(); }
fs::path fixture_dir() { return testing::source_dir() / "shell/tests/fixture"; }

constexpr auto kStart = 40s;  // first start of WebKit on a loaded 2-core machine
constexpr auto kStep = 30s;

// One running program with its own XDG directories.
class App {
 public:
  explicit App(const fs::path& xdg_root, const std::vector<std::string>& argv = {shell_harness()},
               std::map<std::string, std::optional<std::string>> env = {}) {
    env["XDG_CONFIG_HOME"] = (xdg_root / "config").string();
    env["XDG_DATA_HOME"] = (xdg_root / "data").string();
    env["XDG_CACHE_HOME"] = (xdg_root / "cache").string();
    proc_ = std::make_unique<ChildProcess>(argv, env);
  }

  // Waits for the harness's "loaded" line.
  void wait_loaded() {
    const auto deadline = std::chrono::steady_clock::now() + kStart;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto line = proc_->read_line(1s);
      if (line && *line == "loaded") return;
      if (proc_->wait(0ms)) break;
    }
    FAIL() << "the page did not load; stderr:\n" << proc_->error_output();
  }

  // Runs `body` (an async function body) in the page; answers {"ok", "value"|"error"}.
  json run(const std::string& body, std::chrono::milliseconds timeout = kStep) {
    if (!proc_->write_line(json(body).dump())) return json{{"ok", false}, {"error", "harness input closed"}};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto line = proc_->read_line(500ms);
      if (line && line->starts_with("result ")) return json::parse(line->substr(7));
      if (!line && proc_->wait(0ms)) break;
    }
    return json{{"ok", false}, {"error", "no result; stderr:\n" + proc_->error_output()}};
  }

  // The value of a snippet that must succeed.
  json value(const std::string& body) {
    const json r = run(body);
    EXPECT_TRUE(r.value("ok", false)) << body << "\n→ " << r.dump();
    return r.value("value", json());
  }

  // The error text of a snippet that must fail.
  std::string error(const std::string& body) {
    const json r = run(body);
    EXPECT_FALSE(r.value("ok", true)) << body << "\n→ " << r.dump();
    return r.value("error", std::string());
  }

  // The visible toplevel's X window id.
  std::string window_id() {
    for (int i = 0; i < 100; ++i) {
      std::string out =
          run_shell("xdotool search --onlyvisible --pid " + std::to_string(proc_->pid()) + " 2>/dev/null")
              .out;
      if (const auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no visible window of pid " << proc_->pid();
    return "0";
  }

  std::optional<int> wait(std::chrono::milliseconds timeout) { return proc_->wait(timeout); }
  ChildProcess& process() { return *proc_; }

 private:
  std::unique_ptr<ChildProcess> proc_;
};

// Whether an EWMH window manager runs on the display.
bool window_manager_running() {
  const std::string out = run_shell("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").out;
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(window id # (0x[0-9a-fA-F]+))"))) return false;
  // A window manager stopped by an earlier test leaves the property on the root window.
  return run_shell("xwininfo -id " + std::string(m[1]) + " >/dev/null 2>&1").status == 0;
}

// A window manager for the tests that need one (window states are the window
// manager's job on X11); stopped again afterwards. None is started when one runs.
class WindowManager {
 public:
  WindowManager() {
    if (window_manager_running()) return;
    proc_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"},
                                           std::map<std::string, std::optional<std::string>>{});
    for (int i = 0; i < 100 && !window_manager_running(); ++i) std::this_thread::sleep_for(50ms);
  }
  [[nodiscard]] static bool available() { return window_manager_running() || fs::exists("/usr/bin/openbox"); }

 private:
  std::unique_ptr<ChildProcess> proc_;
};

std::string net_wm_state(const std::string& wid) {
  return run_shell("xprop -id " + wid + " _NET_WM_STATE").out;
}

std::pair<int, int> window_position(const std::string& wid) {
  const std::string out = run_shell("xwininfo -id " + wid).out;
  std::smatch m;
  int x = -1;
  int y = -1;
  if (std::regex_search(out, m, std::regex(R"(Absolute upper-left X:\s+(-?\d+))"))) x = std::stoi(m[1]);
  if (std::regex_search(out, m, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))"))) y = std::stoi(m[1]);
  return {x, y};
}

// The colour of one screen pixel in `png` as "r,g,b".
std::string pixel(const fs::path& png, int x, int y) {
  const std::string out =
      run_shell("convert " + shell_quoted(png.string()) + " -crop 1x1+" + std::to_string(x) + "+" +
                std::to_string(y) + " -depth 8 txt:- 2>/dev/null")
          .out;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(\((\d+),(\d+),(\d+))"))) {
    return std::string(m[1]) + "," + std::string(m[2]) + "," + std::string(m[3]);
  }
  return "?";
}

class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "scripts/test-env.sh gave no display";
  }
  TempDir xdg_;
};

TEST_F(ShellWindow, OpensUndecoratedWithAnRgbaVisualAtTheConfiguredSizeAndShowsWhatLiesBehind) {
  // A coloured backdrop window first; the shell's window maps above it.
  TempDir tmp;
  const fs::path backdrop = tmp.path() / "backdrop.png";
  ASSERT_EQ(std::system(("convert -size 1280x800 xc:'#2060c0' " + shell_quoted(backdrop.string())).c_str()),
            0);
  ChildProcess display({"/usr/bin/display", "-geometry", "+0+0", backdrop.string()}, {});
  // ImageMagick's window carries no _NET_WM_PID; it is the only one with this name.
  run_shell("timeout 20 xdotool search --sync --onlyvisible --name '^ImageMagick' >/dev/null 2>&1");

  App app(xdg_.path());
  app.wait_loaded();
  const std::string wid = app.window_id();
  const std::string info = run_shell("xwininfo -id " + wid).out;
  EXPECT_NE(info.find("Width: 380\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 520\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Depth: 32\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Visual Class: TrueColor"), std::string::npos) << info;
  // Motif hints: flags = decorations given, decorations = none.
  EXPECT_NE(run_shell("xprop -id " + wid + " _MOTIF_WM_HINTS").out.find("= 0x2, 0x0, 0x0"),
            std::string::npos);
  EXPECT_NE(run_shell("xprop -id " + wid + " WM_NAME").out.find("\"HoshiPal\""), std::string::npos);
  EXPECT_EQ(net_wm_state(wid).find("_NET_WM_STATE_ABOVE"), std::string::npos) << "not on top at creation";

  // Two frames later the page has painted; the compositor may need a moment more.
  app.value("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 1");
  const fs::path artefacts = testing::binary_dir() / "test-artifacts";
  fs::create_directories(artefacts);
  const fs::path shot = artefacts / "shell-transparent-window.png";
  const auto [x, y] = window_position(wid);
  // The disc is the page's only opaque drawing; elsewhere the backdrop shows through
  // (black there would mean an opaque window or no compositor).
  const std::array<std::pair<std::pair<int, int>, std::string>, 3> expected{
      {{{x + 190, y + 260}, "255,200,0"},
       {{x + 20, y + 480}, "32,96,192"},
       {{x + 370, y + 10}, "32,96,192"}}};
  std::array<std::string, 3> seen;
  for (int attempt = 0; attempt < 20; ++attempt) {
    ASSERT_EQ(std::system(("import -window root " + shell_quoted(shot.string())).c_str()), 0);
    bool all = true;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      seen[i] = pixel(shot, expected[i].first.first, expected[i].first.second);
      all = all && seen[i] == expected[i].second;
    }
    if (all) break;
    std::this_thread::sleep_for(250ms);
  }
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(seen[i], expected[i].second) << shot;
}

TEST_F(ShellWindow, AppSchemeServesTheEmbeddedFilesAndAnswers404ForAnyOtherPath) {
  App app(xdg_.path());
  app.wait_loaded();
  const json got = app.value(R"(
    const out = {};
    for (const p of ["/index.html", "/assets/app.js", "/assets/app.css", "/icon.png", "/ai.vrm",
                     "/model.vrm", "/", "/assets/", "/assets/missing.js", "/index.html/x", "/Index.html"]) {
      const r = await fetch(p);
      const body = new Uint8Array(await r.arrayBuffer());
      out[p] = [r.status, r.headers.get("content-type"), body.length, String.fromCharCode(...body.slice(0, 4))];
    }
    for (const p of ["/ai.vrm", "/model.vrm"]) {
      const r = await fetch(p, { method: "HEAD" });
      out["HEAD " + p] = [r.status, (await r.arrayBuffer()).byteLength];
    }
    return out;)");
  const auto size = [](const char* f) { return static_cast<int>(fs::file_size(fixture_dir() / f)); };
  EXPECT_EQ(got["/index.html"], json({200, "text/html; charset=utf-8", size("index.html"), "<!do"}));
  EXPECT_EQ(got["/assets/app.js"][0], 200);
  EXPECT_EQ(got["/assets/app.js"][1], "text/javascript; charset=utf-8");
  EXPECT_EQ(got["/assets/app.css"][1], "text/css; charset=utf-8");
  EXPECT_EQ(got["/icon.png"], json({200, "image/png", size("icon.png"), "\xC2\x89PNG"}));
  EXPECT_EQ(got["/ai.vrm"], json({200, "model/gltf-binary", size("ai.vrm"), "glTF"}));
  for (const char* missing :
       {"/model.vrm", "/", "/assets/", "/assets/missing.js", "/index.html/x", "/Index.html"}) {
    EXPECT_EQ(got[missing][0], 404) << missing;
  }
  EXPECT_EQ(got["HEAD /ai.vrm"], json({200, 0}));
  EXPECT_EQ(got["HEAD /model.vrm"][0], 404);
}

TEST_F(ShellWindow, AssetSchemeServesModelFilesWhereverTheyLieAndNothingElse) {
  TempDir files;
  const fs::path dir = files.path() / "deep dir" / "モデル";
  fs::create_directories(dir);
  // 6 MB of a byte pattern, so a streamed answer that loses or repeats a chunk shows.
  std::string big(std::size_t{6} * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(((i * 7) + (i / 4096)) & 0xff);
  unsigned long long sum = 0;
  for (const char c : big) sum += static_cast<unsigned char>(c);
  std::ofstream(dir / "Avatar 1.VRM", std::ios::binary) << big;
  std::ofstream(dir / "dance.fbx", std::ios::binary) << "Kaydara FBX Binary";
  std::ofstream(dir / "notes.txt") << "secret";
  fs::create_symlink(dir / "notes.txt", dir / "sneaky.vrm");
  fs::create_symlink(dir / "dance.fbx", dir / "link-to-model.txt");
  fs::create_directory(dir / "folder.vrm");

  App app(xdg_.path());
  app.wait_loaded();
  const json paths = {(dir / "Avatar 1.VRM").string(),     (dir / "dance.fbx").string(),
                      (dir / "notes.txt").string(),        (dir / "sneaky.vrm").string(),
                      (dir / "folder.vrm").string(),       (dir / "missing.vrm").string(),
                      (dir / "link-to-model.txt").string()};
  const json got = app.value("const paths = " + paths.dump() + R"(;
    const out = [];
    for (const p of paths) {
      const url = hoshipal.convertFileSrc(p);
      const r = await fetch(url);
      const body = new Uint8Array(await r.arrayBuffer());
      let sum = 0;
      for (const b of body) sum += b;
      out.push([r.status, body.length, sum, url.startsWith("asset://localhost/%2F")]);
    }
    out.push((await fetch("asset://localhost/relative.vrm")).status);
    out.push((await fetch(hoshipal.convertFileSrc(paths[0]), { method: "HEAD" })).status);
    return out;)");
  ASSERT_EQ(got.size(), 9U) << got.dump();
  EXPECT_EQ(got[0], json({200, big.size(), sum, true}));
  EXPECT_EQ(got[1][0], 200);
  EXPECT_EQ(got[1][1], 18);
  EXPECT_EQ(got[2][0], 403) << "a text file";
  EXPECT_EQ(got[3][0], 403) << "a .vrm link to a text file";
  EXPECT_EQ(got[4][0], 403) << "a directory";
  EXPECT_EQ(got[5][0], 404) << "a missing file";
  EXPECT_EQ(got[6][0], 200) << "a link to a model file";
  EXPECT_EQ(got[7], 404);
  EXPECT_EQ(got[8], 200);
  for (int i = 2; i <= 5; ++i) EXPECT_NE(got[i][2], json(std::string("secret").size())) << "no content leaks";
}

TEST_F(ShellWindow, SyncAndAsyncCommandsRoundTripIncludingFiveMegabytes) {
  App app(xdg_.path());
  app.wait_loaded();
  EXPECT_EQ(app.value(R"(return await hoshipal.core.invoke("echo", { text: "ひとこと" });)"), "ひとこと");
  EXPECT_EQ(
      app.value(R"(return await window.__HOSHIPAL_INTERNALS__.invoke("echo_async", { text: "later" });)"),
      "later");
  // Several async commands at once each get their own answer.
  EXPECT_EQ(app.value(R"(
    const all = await Promise.all([1, 2, 3, 4, 5, 6].map(i => hoshipal.core.invoke("echo_async", { text: "n" + i })));
    return all.join(",");)"),
            "n1,n2,n3,n4,n5,n6");
  for (const char* cmd : {"echo", "echo_async"}) {
    EXPECT_EQ(app.value(std::string(R"(
      let big = "";
      for (let i = 0; i < 5 * 1024 * 1024 / 64; ++i) big += (i % 1000000).toString(36).padStart(8, "-") + "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRST";
      const back = await hoshipal.core.invoke(")") +
                        cmd + R"(", { text: big });
      return [back.length, back === big];)"),
              json({5 * 1024 * 1024, true}))
        << cmd;
  }
  // Results are the core's JSON with its key order; a core command answers too.
  EXPECT_EQ(
      app.value(
          R"(return JSON.stringify(await hoshipal.core.invoke("echo_json", { text: '{"b":1,"a":{"z":[1,{"d":1,"c":2}],"y":null}}' }));)"),
      R"({"b":1,"a":{"z":[1,{"d":1,"c":2}],"y":null}})");
  EXPECT_EQ(app.value(R"(return (await hoshipal.core.invoke("get_config", { extra: 1 })).provider;)"),
            "open_ai");
}

TEST_F(ShellWindow, UnknownCommandsAndBadArgumentsAreRejectedWithTheRoutersTexts) {
  App app(xdg_.path());
  app.wait_loaded();
  EXPECT_EQ(app.error(R"(await hoshipal.core.invoke("no_such_command", {});)"),
            "unknown command `no_such_command`");
  EXPECT_EQ(app.error(R"(await hoshipal.core.invoke("Get_config");)"), "unknown command `Get_config`");
  EXPECT_EQ(app.error(R"(await hoshipal.core.invoke("echo", { text: 5 });)"),
            "invalid args `text` for command `echo`: expected a string, found a number");
  EXPECT_EQ(app.error(R"(await hoshipal.core.invoke("echo_async", {});)"),
            "invalid args `text` for command `echo_async`: missing required key `text`");
  EXPECT_EQ(app.error(R"(await hoshipal.core.invoke(42);)"), "the command name must be a string");
  // The rejection is an Error whose message is the plain text.
  EXPECT_EQ(
      app.value(
          R"(try { await hoshipal.core.invoke("nope"); } catch (e) { return [e instanceof Error, e.message]; })"),
      json({true, "unknown command `nope`"}));
}

TEST_F(ShellWindow, AnswersAreDataAndNeverRunAsScript) {
  App app(xdg_.path());
  app.wait_loaded();
  for (const std::string text :
       {R"("); window.pwned = 1; (")", R"(</script><script>window.pwned = 1</script>)",
        "'); window.pwned = 1; ('", "line\nbreak \u2028 and \\u0000"}) {
    EXPECT_EQ(app.value("const t = " + json(text).dump() +
                        R"(; const a = await hoshipal.core.invoke("echo", { text: t });
                           const b = await hoshipal.core.invoke("echo_async", { text: t }).catch(e => e.message);
                           return [a === t, b === t, typeof window.pwned];)"),
              json({true, true, "undefined"}))
        << text;
  }
  EXPECT_EQ(
      app.error(
          R"(await hoshipal.core.invoke("echo_async", { text: "x" }).then(() => { throw new Error(String(window.pwned)); });)"),
      "undefined");
}

TEST_F(ShellWindow, MessagesFromAnotherOriginAreRefusedAndRunNothing) {
  App app(xdg_.path());
  app.wait_loaded();
  // Frames of other origins: a data: URL and a sandboxed (opaque origin) document.
  // They reach the raw message channel but have neither the runtime nor its token.
  const std::string frame_script =
      "<script>"
      "const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.hoshipal;"
      "const report = m => parent.postMessage(m, '*');"
      "if (!h) { report('no channel'); } else {"
      " h.postMessage({ kind: 'invoke', cmd: 'record', args: { text: 'from a frame' } })"
      "  .then(v => report('answered ' + v + ' runtime ' + typeof window.hoshipal), e => report('refused: ' "
      "+ e.message + ' runtime ' + typeof window.hoshipal));"
      "}</script>";
  const json got = app.value("const script = " + json(frame_script).dump() + R"(;
    const results = [];
    for (const make of [f => { f.src = "data:text/html," + encodeURIComponent(script); },
                        f => { f.sandbox = "allow-scripts"; f.srcdoc = script; }]) {
      const answer = new Promise(r => addEventListener("message", e => r(e.data), { once: true }));
      const f = document.createElement("iframe");
      make(f);
      document.body.appendChild(f);
      results.push(await Promise.race([answer, new Promise(r => setTimeout(() => r("timeout"), 5000))]));
      f.remove();
    }
    // The page's own script bypassing the runtime has no token either.
    results.push(await window.webkit.messageHandlers.hoshipal
      .postMessage({ kind: "invoke", cmd: "record", args: { text: "raw" } }).then(() => "answered", e => e.message));
    results.push(await hoshipal.core.invoke("recorded"));
    return results;)");
  const std::string refused = "message refused: it did not come from the main frame of the app's own page";
  EXPECT_EQ(got, json({"refused: " + refused + " runtime undefined",
                       "refused: " + refused + " runtime undefined", refused, json::array()}));
}

TEST_F(ShellWindow, AlwaysOnTopTogglesTheWindowManagerStateThroughThePageAndTheCore) {
  ASSERT_TRUE(WindowManager::available()) << "needs a window manager: openbox (scripts/setup.sh installs it)";
  WindowManager wm;
  App app(xdg_.path());
  app.wait_loaded();
  const std::string wid = app.window_id();
  // Runs `body`, then waits (the window manager answers asynchronously) until each
  // atom of `present` is in _NET_WM_STATE and none of `absent`; answers the last state.
  const auto state_after = [&](const std::string& body, const std::vector<std::string>& present,
                               const std::vector<std::string>& absent) {
    app.value(body + " return 1;");
    std::string state;
    for (int i = 0; i < 50; ++i) {
      state = net_wm_state(wid);
      bool done = true;
      for (const auto& atom : present) done = done && state.contains(atom);
      for (const auto& atom : absent) done = done && !state.contains(atom);
      if (done) return std::pair{true, state};
      std::this_thread::sleep_for(100ms);
    }
    return std::pair{false, state};
  };
  const std::string above = "_NET_WM_STATE_ABOVE";
  const std::string below = "_NET_WM_STATE_BELOW";
  EXPECT_TRUE(state_after("await hoshipal.window.setAlwaysOnTop(true);", {above}, {}).first);
  EXPECT_TRUE(state_after("await hoshipal.window.setAlwaysOnTop(false);", {}, {above}).first);
  EXPECT_TRUE(
      state_after(R"(await hoshipal.core.invoke("set_always_on_top", { on: true });)", {above}, {}).first);
  // The bottom flag leaves the top flag alone (the window manager may drop one of
  // two contradicting states, so only the bottom one is required here).
  const auto bottom =
      state_after(R"(await hoshipal.core.invoke("set_always_on_bottom", { on: true });)", {below}, {});
  EXPECT_TRUE(bottom.first) << bottom.second;
  const auto off = state_after(R"(await hoshipal.core.invoke("set_always_on_bottom", { on: false });
                                  await hoshipal.core.invoke("set_always_on_top", { on: false });)",
                               {}, {above, below});
  EXPECT_TRUE(off.first) << off.second;

  EXPECT_EQ(app.error(R"(await hoshipal.window.setAlwaysOnTop("yes");)"),
            "window.setAlwaysOnTop: argument `on` must be a boolean");
  EXPECT_EQ(app.error(R"(await hoshipal.core.invoke("set_always_on_top", { on: "true" });)"),
            "invalid args `on` for command `set_always_on_top`: expected a boolean, found a string");
  EXPECT_EQ(app.value("return typeof hoshipal.window.setAlwaysOnBottom;"), "undefined");
}

TEST_F(ShellWindow, APrimaryPressOnADragRegionMovesTheWindowAndElsewhereNot) {
  App app(xdg_.path());
  app.wait_loaded();
  const std::string wid = app.window_id();
  // Presses, waits until the page handled `presses` drag-region presses in all (the
  // fixture counts them after the shell answered), then moves and releases.
  const auto drag_from = [&](int x, int y, int presses) {
    const auto before = window_position(wid);
    run_shell("xdotool mousemove --window " + wid + " " + std::to_string(x) + " " + std::to_string(y) +
              " mousedown 1");
    for (int i = 0; i < 100 && app.value("return window.dragPressesHandled;") != presses; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    run_shell(
        "xdotool sleep 0.3 mousemove_relative 20 10 sleep 0.3 mousemove_relative 60 30 sleep 0.5 mouseup 1");
    std::this_thread::sleep_for(500ms);
    const auto after = window_position(wid);
    return std::pair{after.first - before.first, after.second - before.second};
  };
  EXPECT_EQ(drag_from(190, 30, 1), (std::pair{80, 40})) << "a press on the drag region";
  EXPECT_EQ(drag_from(190, 90, 1), (std::pair{0, 0})) << "a press beside it";
  EXPECT_EQ(app.value("return window.dragPressesHandled;"), 1);
  // Without a pressed button the operation moves nothing and still answers.
  const auto before = window_position(wid);
  EXPECT_EQ(app.value("return await hoshipal.window.startDragging();"), json());
  EXPECT_EQ(window_position(wid), before);
}

// The number of primary presses the fixture page has seen, once it reaches `at_least`
// (or after a few seconds, whatever it is then).
int presses_seen(App& app, int at_least) {
  int seen = -1;
  for (int i = 0; i < 40; ++i) {
    seen = app.value("return window.pressesSeen;").get<int>();
    if (seen >= at_least) break;
    std::this_thread::sleep_for(100ms);
  }
  return seen;
}

TEST_F(ShellWindow, ClicksOutsideTheInputRegionReachTheWindowBelowAndInsideItStay) {
  TempDir below_xdg;
  App below(below_xdg.path());
  below.wait_loaded();
  const std::string below_wid = below.window_id();
  App app(xdg_.path());
  app.wait_loaded();
  const std::string wid = app.window_id();
  // One above the other at the same place (no window manager runs: X puts them where asked).
  run_shell("xdotool windowmove --sync " + below_wid + " 200 150 windowmove --sync " + wid +
            " 200 150 windowraise " + wid);

  EXPECT_EQ(app.value("return await hoshipal.window.capabilities();"),
            json::parse(R"({"backend": "x11", "inputRegion": true, "alwaysOnTop": true, "position": true})"));
  // The disc alone takes clicks.
  EXPECT_EQ(
      app.value("return await hoshipal.window.setInputRegion([{x: 90, y: 160, width: 200, height: 200}]);"),
      json());
  const auto click = [&](int x, int y) {
    run_shell("xdotool mousemove --window " + wid + " " + std::to_string(x) + " " + std::to_string(y) +
              " click 1");
  };
  click(20, 480);  // transparent: passes through
  EXPECT_EQ(presses_seen(below, 1), 1) << "the window below got the click";
  EXPECT_EQ(app.value("return window.pressesSeen;"), 0);
  click(190, 260);  // on the disc: stays
  EXPECT_EQ(presses_seen(app, 1), 1);
  EXPECT_EQ(below.value("return window.pressesSeen;"), 1);

  // Null gives the whole window back.
  EXPECT_EQ(app.value("return await hoshipal.window.setInputRegion(null);"), json());
  click(20, 480);
  EXPECT_EQ(presses_seen(app, 2), 2);
  EXPECT_EQ(below.value("return window.pressesSeen;"), 1);

  EXPECT_EQ(app.error(R"(await hoshipal.window.setInputRegion([{x: 0, y: 0, width: "10", height: 1}]);)"),
            "window.setInputRegion: rects[0].width must be a number");
  // A rejected region leaves the one applied before.
  click(20, 480);
  EXPECT_EQ(presses_seen(app, 3), 3);
}

TEST_F(ShellWindow, AWindowOtherThanMainMayUseNoShellOperation) {
  App app(xdg_.path(), {shell_harness(), "--label", "other"});
  app.wait_loaded();
  for (const auto& [call, op] : std::vector<std::pair<std::string, std::string>>{
           {"hoshipal.window.startDragging()", "window.startDragging"},
           {"hoshipal.window.setAlwaysOnTop(true)", "window.setAlwaysOnTop"},
           {"hoshipal.window.close()", "window.close"},
           {"hoshipal.dialog.open({})", "dialog.open"},
           {"hoshipal.autostart.isEnabled()", "autostart.get"},
           {"hoshipal.autostart.setEnabled(true)", "autostart.set"},
           {"hoshipal.window.setInputRegion([])", "window.setInputRegion"},
           {"hoshipal.window.capabilities()", "window.capabilities"}}) {
    EXPECT_EQ(app.error("await " + call + ";"), op + " is not permitted for the window `other`");
  }
  // Core commands stay allowed.
  EXPECT_EQ(app.value(R"(return await hoshipal.core.invoke("echo", { text: "still here" });)"), "still here");
}

TEST_F(ShellWindow, TheFileDialogAnswersThePickedPathOrNullWhenCancelled) {
  TempDir files;
  const fs::path model = files.path() / "picked.VRM";
  std::ofstream(model) << "model";
  App app(xdg_.path());
  app.wait_loaded();
  // The first file chooser of a sanitizer build on a busy machine can take well over 20 s
  // to map (one failed run waited that long for it and saw none).
  const auto dialog_window = [&] {
    const std::string out =
        run_shell("timeout 60 xdotool search --sync --onlyvisible --name '^Open$' 2>/dev/null").out;
    return out.substr(0, out.find('\n'));
  };
  const auto answer = [&](const std::string& keys) {
    app.process().write_line(
        json(
            R"(return await hoshipal.dialog.open({ multiple: false, filters: [{ name: "Model", extensions: ["fbx", "vrm"] }] });)")
            .dump());
    const std::string wid = dialog_window();
    EXPECT_FALSE(wid.empty()) << "no dialog appeared";
    // The chooser can be mapped before it takes keys (GTK drops them until it is
    // realised and focused), so wait for the focus, and type again while the dialog
    // is still open without an answer. Ctrl+L selects the location text, so a second
    // attempt replaces what the first one typed.
    const std::string focus_and_type =
        "xdotool getwindowname " + wid + " >/dev/null 2>&1 || exit 0; xdotool windowfocus --sync " + wid +
        " 2>/dev/null; for i in $(seq 50); do [ \"$(xdotool getwindowfocus 2>/dev/null)\" = " + wid +
        " ] && break; sleep 0.1; done; sleep 0.5; xdotool " + keys;
    for (int attempt = 0; attempt < 3; ++attempt) {
      run_shell(focus_and_type);
      for (int i = 0; i < 20; ++i) {
        if (const auto line = app.process().read_line(500ms); line && line->starts_with("result ")) {
          return json::parse(line->substr(7));
        }
      }
    }
    return json{{"ok", false}, {"error", "no answer"}};
  };
  EXPECT_EQ(answer("key ctrl+l sleep 0.3 type --delay 20 " + shell_quoted(model.string()) +
                   " && xdotool sleep 0.3 key Return"),
            json({{"ok", true}, {"value", model.string()}}));
  EXPECT_EQ(answer("key Escape"), json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(app.error("await hoshipal.dialog.open({ multiple: true });"),
            "dialog.open: only one file can be chosen");
}

TEST_F(ShellWindow, TheMicrophoneIsGrantedToTheAppsPageAndEverythingElseDenied) {
  App app(xdg_.path(), {shell_harness()}, {{"HOSHIPAL_MOCK_CAPTURE", "1"}});
  app.wait_loaded();
  EXPECT_EQ(app.value(R"(
    const s = await navigator.mediaDevices.getUserMedia({ audio: true });
    const kinds = s.getTracks().map(t => t.kind);
    s.getTracks().forEach(t => t.stop());
    return kinds;)"),
            json({"audio"}));
  for (const char* constraints : {"{ video: true }", "{ audio: true, video: true }"}) {
    EXPECT_EQ(app.value(std::string("return await navigator.mediaDevices.getUserMedia(") + constraints +
                        R"().then(() => "granted", e => e.name);)"),
              "NotAllowedError")
        << constraints;
  }
  EXPECT_EQ(
      app.value(
          R"(return await new Promise(r => navigator.geolocation.getCurrentPosition(() => r("granted"), e => r(e.code))))"),
      1 /* PERMISSION_DENIED */);
}

TEST_F(ShellWindow, LocalStoragePersistsAcrossARestartAndClosingExitsWithZero) {
  {
    App first(xdg_.path());
    first.wait_loaded();
    first.value(R"(localStorage.setItem("mirunel.test", "kept across starts"); return 1;)");
    // Closed a moment after the snippet's result, while the page already waits for the
    // next snippet (the harness then reads its input when the window goes).
    EXPECT_EQ(first.value(R"(setTimeout(() => hoshipal.window.close(), 300); return 1;)"), 1);
    const auto status = first.wait(20s);
    ASSERT_TRUE(status.has_value()) << "closing the window did not end the process";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  }
  EXPECT_TRUE(fs::exists(xdg_.path() / "data" / "com.ranvelle.hoshipal" / "webview"));
  App second(xdg_.path());
  second.wait_loaded();
  EXPECT_EQ(second.value(R"(return localStorage.getItem("mirunel.test");)"), "kept across starts");
}

TEST_F(ShellWindow, TheWindowComesBackWhereItWasAndFullyVisibleWhenItsMonitorIsGone) {
  ASSERT_TRUE(WindowManager::available()) << "needs a window manager: openbox (scripts/setup.sh installs it)";
  WindowManager wm;
  const fs::path state = xdg_.path() / "data" / "com.ranvelle.hoshipal" / "window-state.json";
  const auto saved_position = [&] {
    std::ifstream in(state);
    const json j = json::parse(in, nullptr, false);
    return j.is_object() ? std::pair{j.value("x", -1), j.value("y", -1)} : std::pair{-1, -1};
  };
  const auto close = [](App& app) {
    app.process().write_line(json("await hoshipal.window.close();").dump());
    const auto status = app.wait(20s);
    ASSERT_TRUE(status.has_value()) << "closing the window did not end the process";
  };
  {
    App first(xdg_.path());
    first.wait_loaded();
    const std::string wid = first.window_id();
    run_shell("xdotool windowmove " + wid + " 300 200");
    for (int i = 0; i < 50 && saved_position() != std::pair{300, 200}; ++i)
      std::this_thread::sleep_for(100ms);
    EXPECT_EQ(window_position(wid), (std::pair{300, 200}));
    EXPECT_EQ(saved_position(), (std::pair{300, 200})) << "written once the window rests";
    // A move just before closing is kept too, without waiting for the rest.
    run_shell("xdotool windowmove --sync " + wid + " 310 210");
    close(first);
  }
  {
    App second(xdg_.path());
    second.wait_loaded();
    EXPECT_EQ(window_position(second.window_id()), (std::pair{310, 210})) << "back after a restart";
    close(second);
  }
  // The display is one 1280x800 monitor. A saved position on a monitor that is gone (or off
  // the one that is left) comes back fully visible, at the same offset where that fits.
  struct Case {
    const char* what;
    std::string monitor;
    int x;
    int y;
    std::pair<int, int> expected;
  };
  const std::string screen_name = run_shell("xrandr --listmonitors | awk 'NR==2 { print $NF }'").out;
  ASSERT_FALSE(screen_name.empty());
  for (const Case& c : {Case{"a gone monitor", "HDMI-9", 1700, 900, {1280 - 380, 800 - 520}},
                        Case{"a gone monitor, offset fits", "HDMI-9", 40, 30, {40, 30}},
                        Case{"off the left edge of this monitor",
                             screen_name.substr(0, screen_name.find('\n')),
                             -200,
                             100,
                             {0, 100}}}) {
    std::ofstream(state) << json{
        {"monitor", c.monitor},
        {"monitor_area", {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}},
        {"x", c.x},
        {"y", c.y}}.dump();
    App app(xdg_.path());
    app.wait_loaded();
    EXPECT_EQ(window_position(app.window_id()), c.expected) << c.what;
    close(app);
  }
  // A damaged state file is ignored.
  std::ofstream(state) << "{ not json";
  App damaged(xdg_.path());
  damaged.wait_loaded();
  const auto [x, y] = window_position(damaged.window_id());
  EXPECT_TRUE(x >= 0 && y >= 0 && x + 380 <= 1280 && y + 520 <= 800) << x << "," << y;
}

TEST_F(ShellWindow, TheAutostartSwitchWritesAndRemovesTheSessionEntry) {
  const fs::path entry = xdg_.path() / "config" / "autostart" / "com.ranvelle.hoshipal.desktop";
  App app(xdg_.path());
  app.wait_loaded();
  EXPECT_EQ(app.value("return await hoshipal.autostart.isEnabled();"), false);
  EXPECT_EQ(app.value("return await hoshipal.autostart.setEnabled(true);"), true);
  std::ifstream in(entry);
  const std::string content{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(content,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=HoshiPal\n"
            "Comment=A 3D companion on your desktop who chats and speaks\n"
            "Exec=" +
                fs::canonical(shell_harness()).string() +
                "\n"
                "Icon=com.ranvelle.hoshipal\n"
                "Terminal=false\n"
                "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(app.value("return await hoshipal.autostart.isEnabled();"), true);
  // Hidden by the user (or a session tool): off, and turning it on again replaces it.
  std::ofstream(entry, std::ios::app) << "Hidden=true\n";
  EXPECT_EQ(app.value("return await hoshipal.autostart.isEnabled();"), false);
  EXPECT_EQ(app.value("return await hoshipal.autostart.setEnabled(true);"), true);
  EXPECT_EQ(app.value("return await hoshipal.autostart.setEnabled(false);"), false);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(app.error("await hoshipal.autostart.setEnabled(\"yes\");"),
            "autostart.set: argument `on` must be a boolean");
}

// The tray icon's menu, driven the way a tray host does: over D-Bus (dbusmenu).
class TrayMenu {
 public:
  TrayMenu(std::string bus_name, const std::string& item_path) : bus_(std::move(bus_name)) {
    const std::string out =
        gdbus(item_path, "org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu");
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(objectpath '([^']+)')"))) path_ = m[1];
  }
  [[nodiscard]] bool found() const { return !path_.empty(); }

  // The items' labels and ids in menu order, and the mute item's check state.
  std::vector<std::pair<std::string, int>> items() {
    const std::string out = layout();
    std::vector<std::pair<std::string, int>> found;
    const std::regex item(R"(\((\d+), \{([^}]*)\})");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), item); it != std::sregex_iterator(); ++it) {
      const std::string props = (*it)[2];
      std::smatch label;
      if (std::regex_search(props, label, std::regex(R"('label': <'([^']*)'>)"))) {
        found.emplace_back(label[1], std::stoi((*it)[1]));
      }
    }
    return found;
  }
  std::string layout() { return gdbus(path_, "com.canonical.dbusmenu.GetLayout -- 0 -1 []"); }

  void click(const std::string& label) {
    for (const auto& [text, id] : items()) {
      if (text == label) {
        gdbus(path_, "com.canonical.dbusmenu.Event " + std::to_string(id) + " clicked '<0>' 0");
        return;
      }
    }
    ADD_FAILURE() << "no menu item " << label << " in " << layout();
  }

 private:
  std::string gdbus(const std::string& path, const std::string& call) {
    return run_shell("gdbus call --session --dest " + bus_ + " --object-path " + path + " --method " + call +
                     " 2>&1")
        .out;
  }
  std::string bus_;
  std::string path_;
};

TEST_F(ShellWindow, TheTrayMenuHidesShowsMutesOpensSettingsAndQuits) {
  ChildProcess watcher(
      {"/usr/bin/python3", (fixture_dir().parent_path() / "status_notifier_watcher.py").string()}, {});
  const auto ready = watcher.read_line(10s);
  ASSERT_EQ(ready, std::optional<std::string>("ready")) << watcher.error_output();
  App app(xdg_.path());
  app.wait_loaded();
  const auto registered = watcher.read_line(kStep);
  ASSERT_TRUE(registered && registered->starts_with("registered ")) << watcher.error_output();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*registered, m, std::regex(R"(registered (\S+) (\S+))")));
  TrayMenu menu(m[1], m[2]);
  ASSERT_TRUE(menu.found()) << *registered;
  std::vector<std::string> labels;
  for (const auto& [label, id] : menu.items()) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"表示 / 非表示", "ミュート", "設定を開く", "終了"}));

  app.value("window.trayEvents = []; hoshipal.events.listen(e => window.trayEvents.push(e)); return 1;");
  const std::string pid = std::to_string(app.process().pid());
  const auto visible = [&] {
    return !run_shell("xdotool search --onlyvisible --pid " + pid + " 2>/dev/null").out.empty();
  };
  const auto wait_visible = [&](bool want) {
    for (int i = 0; i < 50 && visible() != want; ++i) std::this_thread::sleep_for(100ms);
    return visible();
  };
  menu.click("表示 / 非表示");
  EXPECT_FALSE(wait_visible(false)) << "hidden from the tray";
  menu.click("表示 / 非表示");
  EXPECT_TRUE(wait_visible(true)) << "shown again";

  const auto events_after = [&](std::size_t n) {
    json got;
    for (int i = 0; i < 50; ++i) {
      got = app.value("return window.trayEvents;");
      if (got.size() >= n) break;
      std::this_thread::sleep_for(100ms);
    }
    return got;
  };
  menu.click("ミュート");
  EXPECT_EQ(events_after(1), json::parse(R"([{"type": "tray.mute", "on": true}])"));
  // The page reports its own mute state; the check mark follows without a new event.
  app.value("await hoshipal.tray.setMuted(false); return 1;");
  EXPECT_NE(menu.layout().find("'toggle-state': <0>"), std::string::npos) << menu.layout();
  menu.click("ミュート");
  EXPECT_EQ(events_after(2)[1], json::parse(R"({"type": "tray.mute", "on": true})"));

  menu.click("表示 / 非表示");
  ASSERT_FALSE(wait_visible(false));
  menu.click("設定を開く");
  EXPECT_TRUE(wait_visible(true)) << "opening the settings shows the window";
  EXPECT_EQ(events_after(3)[2], json::parse(R"({"type": "tray.openSettings"})"));
  EXPECT_EQ(app.error("await hoshipal.tray.setMuted(1);"), "tray.setMuted: argument `on` must be a boolean");

  menu.click("終了");
  const auto status = app.wait(20s);
  ASSERT_TRUE(status.has_value()) << "quitting from the tray did not end the process";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

TEST_F(ShellWindow, WithoutATrayHostTheAppStartsAsBeforeAndSaysNothing) {
  // The test session has no StatusNotifierWatcher; an XEmbed icon finds no tray either.
  ASSERT_TRUE(
      run_shell("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                "--method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher")
          .out.contains("false"));
  App app(xdg_.path());
  app.wait_loaded();
  EXPECT_EQ(app.value(R"(return await hoshipal.core.invoke("echo", { text: "here" });)"), "here");
  app.window_id();
  const std::string err = app.process().error_output();
  for (const char* bad : {"CRITICAL", "WARNING", "Gtk-", "indicator"}) {
    EXPECT_EQ(err.find(bad), std::string::npos) << bad << " in:\n" << err;
  }
}

// A headless Wayland compositor (weston, drawing with pixman so that screenshots show
// something) on a socket of its own in $XDG_RUNTIME_DIR, over a blue background.
class Weston {
 public:
  explicit Weston(const fs::path& dir) : socket_("hoshipal-test-" + std::to_string(::getpid())) {
    const fs::path ini = dir / "weston.ini";
    std::ofstream(ini) << "[core]\nidle-time=0\n[shell]\nbackground-color=0xff2060c0\npanel-position=none\n"
                          "locking=false\n";
    // --debug offers the screenshooter to every client (weston-screenshooter).
    proc_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/weston", "--backend=headless-backend.so", "--use-pixman",
                                 "--socket=" + socket_, "--width=800", "--height=600",
                                 "--config=" + ini.string(), "--debug"},
        std::map<std::string, std::optional<std::string>>{{"WAYLAND_DISPLAY", std::nullopt}});
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const fs::path sock = fs::path(runtime != nullptr ? runtime : "/tmp") / socket_;
    for (int i = 0; i < 200 && !fs::exists(sock); ++i) std::this_thread::sleep_for(50ms);
    ready_ = fs::exists(sock);
  }
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] const std::string& socket() const { return socket_; }
  [[nodiscard]] std::string log() const { return proc_->error_output(); }
  // Environment for a GTK client of this compositor only (no X display to fall back to).
  [[nodiscard]] std::map<std::string, std::optional<std::string>> client_env() const {
    return {{"WAYLAND_DISPLAY", socket_}, {"GDK_BACKEND", "wayland"}, {"DISPLAY", std::nullopt}};
  }
  // The whole output as a PNG in `dir`; empty when the screenshooter wrote nothing.
  [[nodiscard]] fs::path screenshot(const fs::path& dir) const {
    fs::create_directories(dir);
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with("wayland-screenshot")) fs::remove(e.path());
    }
    run_shell("cd " + shell_quoted(dir.string()) + " && WAYLAND_DISPLAY=" + socket_ +
              " timeout 20 weston-screenshooter >/dev/null 2>&1");
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with("wayland-screenshot")) return e.path();
    }
    return {};
  }

 private:
  std::string socket_;
  std::unique_ptr<ChildProcess> proc_;
  bool ready_ = false;
};

// How many pixels of `png` have exactly the colour `rgb` ("255,200,0").
long pixels_of_colour(const fs::path& png, const std::string& rgb) {
  const std::string out =
      run_shell("convert " + shell_quoted(png.string()) + " -fill black +opaque 'rgb(" + rgb +
                ")' -fill white -opaque 'rgb(" + rgb + ")' -format '%[fx:round(mean*w*h)]' info:")
          .out;
  try {
    return std::stol(out);
  } catch (const std::exception&) {
    return -1;
  }
}

TEST_F(ShellWindow, OnAWaylandCompositorTheTransparentWindowShowsThePageAndSaysWhatWaylandDoesNotAllow) {
  if (!fs::exists("/usr/bin/weston")) GTEST_SKIP() << "weston is missing (scripts/setup.sh installs it)";
  TempDir tmp;
  Weston weston(tmp.path());
  ASSERT_TRUE(weston.ready()) << weston.log();
  App app(xdg_.path(), {shell_harness()}, weston.client_env());
  app.wait_loaded();
  EXPECT_EQ(
      app.value("return await hoshipal.window.capabilities();"),
      json::parse(R"({"backend": "wayland", "inputRegion": true, "alwaysOnTop": false, "position": false})"));
  EXPECT_EQ(app.value("return [innerWidth, innerHeight];"), json::parse("[380, 520]"));
  // The operations answer as on X11; what Wayland leaves to the compositor does nothing.
  EXPECT_EQ(
      app.value("return await hoshipal.window.setInputRegion([{x: 90, y: 160, width: 200, height: 200}]);"),
      json());
  EXPECT_EQ(app.value("return await hoshipal.window.setAlwaysOnTop(true);"), json());
  EXPECT_EQ(app.value("return await hoshipal.window.startDragging();"), json());

  // The microphone: a real capture from PulseAudio (a silent source of the test's own).
  const std::string old_source = run_shell("pactl get-default-source 2>/dev/null").out;
  const std::string module =
      run_shell("pactl load-module module-null-source source_name=hoshipal_test_mic").out;
  ASSERT_FALSE(module.empty()) << "no PulseAudio in the test session";
  run_shell("pactl set-default-source hoshipal_test_mic");
  EXPECT_EQ(app.value(R"(
    const s = await navigator.mediaDevices.getUserMedia({ audio: true });
    const tracks = s.getTracks().map(t => [t.kind, t.readyState]);
    s.getTracks().forEach(t => t.stop());
    return tracks;)"),
            json::parse(R"([["audio", "live"]])"));
  run_shell("pactl set-default-source " + shell_quoted(old_source.substr(0, old_source.find('\n'))) +
            "; pactl unload-module " + module);

  // The page's one disc, whole, and the compositor's background everywhere else: the window
  // is transparent (an opaque one would cover 380 x 520 of it).
  app.value("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 1");
  const fs::path artefacts = testing::binary_dir() / "test-artifacts";
  constexpr long kDisc = 31416;  // pi * 100^2
  constexpr long kOutput = 800L * 600L;
  long disc = -1;
  long background = -1;
  fs::path shot;
  for (int attempt = 0; attempt < 20; ++attempt) {
    shot = weston.screenshot(artefacts / "wayland");
    ASSERT_FALSE(shot.empty()) << "weston-screenshooter wrote nothing; weston:\n" << weston.log();
    disc = pixels_of_colour(shot, "255,200,0");
    background = pixels_of_colour(shot, "32,96,192");
    if (disc > kDisc * 95 / 100 && background > kOutput - kDisc - 2000) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_GT(disc, kDisc * 95 / 100) << shot;
  EXPECT_LT(disc, kDisc * 102 / 100) << shot;
  EXPECT_GT(background, kOutput - kDisc - 2000) << shot;
  if (!shot.empty())
    fs::copy_file(shot, artefacts / "shell-wayland-window.png", fs::copy_options::overwrite_existing);

  // Nothing is placed or remembered where the compositor places windows.
  EXPECT_EQ(app.value(R"(setTimeout(() => hoshipal.window.close(), 300); return 1;)"), 1);
  const auto status = app.wait(20s);
  ASSERT_TRUE(status.has_value()) << "closing the window did not end the process";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  EXPECT_FALSE(fs::exists(xdg_.path() / "data" / "com.ranvelle.hoshipal" / "window-state.json"));
}

// A headless sway (wlroots) on a runtime directory of its own: unlike weston it moves windows
// for pointer input, which a virtual pointer device (tests/support/virtual_pointer.py) gives it. The app's
// window floats (a rule of the test's config), so that a move places it anywhere. sway refuses
// to run as root: there it runs as nobody, in a runtime directory nobody owns.
class Sway {
 public:
  static constexpr int kWidth = 1024;
  static constexpr int kHeight = 768;

  Sway() {
    const bool root = ::geteuid() == 0;
    if (root && ::chown(dir_.path().c_str(), kNobody, kNogroup) != 0) return;
    fs::permissions(dir_.path(), fs::perms::owner_all);
    const fs::path config = dir_.path() / "sway.conf";
    std::ofstream(config) << "output HEADLESS-1 resolution " << kWidth << "x" << kHeight
                          << " position 0 0\nxwayland disable\ndefault_border none\n"
                             "for_window [title=\"^HoshiPal$\"] floating enable\n";
    std::vector<std::string> argv{"/usr/bin/sway", "-c", config.string()};
    if (root)
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    proc_ = std::make_unique<ChildProcess>(
        argv, std::map<std::string, std::optional<std::string>>{{"WLR_BACKENDS", "headless"},
                                                                {"WLR_LIBINPUT_NO_DEVICES", "1"},
                                                                {"WLR_RENDERER", "pixman"},
                                                                {"XDG_RUNTIME_DIR", dir_.path().string()},
                                                                {"HOME", dir_.path().string()},
                                                                {"WAYLAND_DISPLAY", std::nullopt},
                                                                {"DISPLAY", std::nullopt}});
    for (int i = 0; i < 200 && (socket_.empty() || ipc_.empty()); ++i) {
      std::this_thread::sleep_for(50ms);
      for (const auto& e : fs::directory_iterator(dir_.path())) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("wayland-") && !name.ends_with(".lock")) socket_ = e.path();
        if (name.starts_with("sway-ipc.")) ipc_ = e.path().string();
      }
    }
    // Clients find the socket under a name in the session's runtime directory (WebKit's
    // sandbox lets its web process reach only such a name, never a path elsewhere), and the
    // session's sound server and bus stay theirs.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!socket_.empty() && runtime != nullptr) {
      link_ = fs::path(runtime) / ("hoshipal-sway-" + std::to_string(::getpid()));
      std::error_code ec;
      fs::remove(link_, ec);
      fs::create_symlink(socket_, link_, ec);
      if (ec) link_.clear();
    }
  }
  Sway(const Sway&) = delete;
  Sway& operator=(const Sway&) = delete;
  ~Sway() {
    std::error_code ec;
    if (!link_.empty()) fs::remove(link_, ec);
  }
  [[nodiscard]] bool ready() const { return !link_.empty() && !ipc_.empty(); }
  [[nodiscard]] std::string log() const { return proc_ ? proc_->error_output() : "not started"; }
  [[nodiscard]] std::map<std::string, std::optional<std::string>> client_env() const {
    return {{"WAYLAND_DISPLAY", link_.filename().string()},
            {"GDK_BACKEND", "wayland"},
            {"DISPLAY", std::nullopt}};
  }
  // Runs a sway command (swaymsg); true when sway did it.
  bool command(const std::string& text) const {
    return run_shell("SWAYSOCK=" + shell_quoted(ipc_) + " swaymsg " + shell_quoted(text) + " >/dev/null")
               .status == 0;
  }
  // The rectangle sway gives the window of process `pid` in the layout, or nullopt.
  [[nodiscard]] std::optional<std::array<int, 4>> window_rect(pid_t pid) const {
    const std::string out = run_shell("SWAYSOCK=" + shell_quoted(ipc_) + " swaymsg -t get_tree -r").out;
    const json tree = json::parse(out, nullptr, false);
    std::optional<std::array<int, 4>> found;
    const std::function<void(const json&)> walk = [&](const json& node) {
      if (!node.is_object()) return;
      if (node.value("pid", 0) == pid && node.contains("rect")) {
        const json& r = node["rect"];
        found =
            std::array<int, 4>{r.value("x", 0), r.value("y", 0), r.value("width", 0), r.value("height", 0)};
      }
      for (const char* key : {"nodes", "floating_nodes"}) {
        if (node.contains(key)) {
          for (const json& child : node[key]) walk(child);
        }
      }
    };
    walk(tree);
    return found;
  }

 private:
  static constexpr uid_t kNobody = 65534;
  static constexpr gid_t kNogroup = 65534;
  TempDir dir_;
  std::unique_ptr<ChildProcess> proc_;
  fs::path socket_;
  fs::path link_;
  std::string ipc_;
};

// The pointer of a Sway: virtual_pointer.py's commands, each answered once sway has it.
class VirtualPointer {
 public:
  explicit VirtualPointer(const Sway& sway)
      : proc_({"/usr/bin/python3", (testing::source_dir() / "tests/support/virtual_pointer.py").string(),
               std::to_string(Sway::kWidth), std::to_string(Sway::kHeight)},
              sway.client_env()) {
    ready_ = proc_.read_line(10s) == std::optional<std::string>("ready");
  }
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::string log() const { return proc_.error_output(); }
  bool send(const std::string& command) {
    return proc_.write_line(command) && proc_.read_line(5s) == std::optional<std::string>("ok");
  }

 private:
  ChildProcess proc_;
  bool ready_ = false;
};

// The rectangle of `pid`'s window once sway shows it.
std::optional<std::array<int, 4>> shown_rect(const Sway& sway, pid_t pid) {
  std::optional<std::array<int, 4>> rect;
  for (int i = 0; i < 50 && !rect; ++i) {
    rect = sway.window_rect(pid);
    if (!rect) std::this_thread::sleep_for(100ms);
  }
  return rect;
}

TEST_F(ShellWindow, OnWaylandAPrimaryPressOnADragRegionMovesTheWindowAndElsewhereNot) {
  if (!fs::exists("/usr/bin/sway")) GTEST_SKIP() << "sway is missing (scripts/setup.sh installs it)";
  Sway sway;
  ASSERT_TRUE(sway.ready()) << sway.log();
  VirtualPointer pointer(sway);
  ASSERT_TRUE(pointer.ready()) << pointer.log() << "\nsway:\n" << sway.log();
  App app(xdg_.path(), {shell_harness()}, sway.client_env());
  app.wait_loaded();
  const pid_t pid = app.process().pid();
  const auto rect = shown_rect(sway, pid);
  ASSERT_TRUE(rect) << "sway shows no window of the harness\n" << sway.log();
  EXPECT_EQ((*rect)[2], 380);
  EXPECT_EQ((*rect)[3], 520);
  EXPECT_EQ(app.value("return await hoshipal.window.capabilities();").value("backend", ""), "wayland");

  // As on X11: press, wait until the page handled the drag-region presses, move, release.
  const auto drag_from = [&](int x, int y, int presses) {
    const auto before = sway.window_rect(pid).value_or(std::array<int, 4>{});
    EXPECT_TRUE(pointer.send("to " + std::to_string(before[0] + x) + " " + std::to_string(before[1] + y)));
    EXPECT_TRUE(pointer.send("press"));
    for (int i = 0; i < 100 && app.value("return window.dragPressesHandled;") != presses; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    for (const char* step : {"by 20 10", "by 30 15", "by 30 15"}) {
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(pointer.send(step));
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(pointer.send("release"));
    std::this_thread::sleep_for(300ms);
    const auto after = sway.window_rect(pid).value_or(std::array<int, 4>{});
    return std::pair{after[0] - before[0], after[1] - before[1]};
  };
  EXPECT_EQ(drag_from(190, 30, 1), (std::pair{80, 40})) << "a press on the drag region";
  EXPECT_EQ(drag_from(190, 90, 1), (std::pair{0, 0})) << "a press beside it";
  EXPECT_EQ(app.value("return [window.pressesSeen, window.dragPressesHandled];"), json({2, 1}));
  // A second drag from the region moves it again (one press starts one drag, every time).
  EXPECT_EQ(drag_from(40, 20, 2), (std::pair{80, 40}));
}

TEST_F(ShellWindow, OnWaylandClicksReachTheWindowOnlyInsideItsInputRegion) {
  // What the compositor does with a click outside the region is its own: sway 1.7 hands it to no
  // client at all (it passes a click on to the window below only from its 1.9 on), so this shows
  // that the region reaches the compositor; the X11 test shows the click going through.
  if (!fs::exists("/usr/bin/sway")) GTEST_SKIP() << "sway is missing (scripts/setup.sh installs it)";
  Sway sway;
  ASSERT_TRUE(sway.ready()) << sway.log();
  VirtualPointer pointer(sway);
  ASSERT_TRUE(pointer.ready()) << pointer.log();
  App app(xdg_.path(), {shell_harness()}, sway.client_env());
  app.wait_loaded();
  const auto rect = shown_rect(sway, app.process().pid());
  ASSERT_TRUE(rect) << sway.log();
  const auto click = [&](int x, int y) {
    EXPECT_TRUE(pointer.send("to " + std::to_string((*rect)[0] + x) + " " + std::to_string((*rect)[1] + y)));
    EXPECT_TRUE(pointer.send("press"));
    EXPECT_TRUE(pointer.send("release"));
  };
  click(20, 480);
  EXPECT_EQ(presses_seen(app, 1), 1) << "without a region the whole window takes clicks";

  // A few rounds, each click right after the region changed, on a page at rest: the new region
  // must reach the compositor without waiting for something else to be drawn.
  int seen = 1;
  for (int round = 0; round < 3; ++round) {
    // The disc alone takes clicks.
    EXPECT_EQ(
        app.value("return await hoshipal.window.setInputRegion([{x: 90, y: 160, width: 200, height: 200}]);"),
        json());
    click(20, 480);
    click(370, 10);
    click(190, 260);
    ++seen;
    EXPECT_EQ(presses_seen(app, seen), seen) << "round " << round << ": only the click on the disc";
    // Null gives the whole window back.
    EXPECT_EQ(app.value("return await hoshipal.window.setInputRegion(null);"), json());
    click(20, 480);
    ++seen;
    EXPECT_EQ(presses_seen(app, seen), seen) << "round " << round << ": the whole window again";
  }
}

TEST_F(ShellWindow, OnWaylandWithoutATrayHostTheAppStartsAndSaysNothing) {
  if (!fs::exists("/usr/bin/sway")) GTEST_SKIP() << "sway is missing (scripts/setup.sh installs it)";
  Sway sway;
  ASSERT_TRUE(sway.ready()) << sway.log();
  VirtualPointer pointer(sway);  // a seat with a pointer, as on a desktop
  ASSERT_TRUE(pointer.ready()) << pointer.log();
  App app(xdg_.path(), {shell_harness()}, sway.client_env());
  app.wait_loaded();
  EXPECT_EQ(app.value(R"(return await hoshipal.core.invoke("echo", { text: "here" });)"), "here");
  // The tray gives up on a host after a moment; then the XEmbed fallback would be tried.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(app.value(R"(return await hoshipal.core.invoke("echo", { text: "still" });)"), "still");
  // No tray host runs, and the app says nothing about it (an XEmbed icon, X11's fallback, cannot be
  // had on Wayland). The web process's own GDK warnings (no settings portal) are WebKit's.
  const std::string err = app.process().error_output();
  for (const char* bad : {"CRITICAL", "Gtk-WARNING", "indicator"}) {
    EXPECT_EQ(err.find(bad), std::string::npos) << bad << " in:\n" << err;
  }
}

// The events the page's listener collected into window.ptt, once there are `n` of them.
json push_to_talk_events(App& app, std::size_t n) {
  json got;
  for (int i = 0; i < 50; ++i) {
    got = app.value("return window.ptt;");
    if (got.size() >= n) break;
    std::this_thread::sleep_for(100ms);
  }
  return got;
}

TEST_F(ShellWindow, ThePushToTalkKeyIsHeldAnywhereOnTheDesktopThroughAutoRepeatAndLockKeys) {
  App app(xdg_.path());
  app.wait_loaded();
  EXPECT_EQ(app.value(R"(
    window.ptt = [];
    hoshipal.events.listen(e => window.ptt.push(e.type));
    return await hoshipal.pushToTalk.set("Ctrl+Alt+Space");)"),
            json::parse(R"({"state": "on", "shortcut": "Ctrl+Alt+Space", "backend": "x11"})"));
  const json held = {"pushToTalk.pressed", "pushToTalk.released"};
  // Held for a while (the server repeats the key meanwhile), the modifiers let go first.
  run_shell("xdotool keydown ctrl+alt+space sleep 1.5 keyup ctrl alt space");
  EXPECT_EQ(push_to_talk_events(app, 2), held);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(app.value("return window.ptt;"), held) << "one press and one release for one hold";

  // With Caps Lock and Num Lock on the key is still the shortcut.
  run_shell("xdotool key Caps_Lock key Num_Lock");
  run_shell("xdotool keydown ctrl+alt+space sleep 0.5 keyup space keyup ctrl+alt");
  run_shell("xdotool key Caps_Lock key Num_Lock");
  EXPECT_EQ(push_to_talk_events(app, 4), json({held[0], held[1], held[0], held[1]}));

  // Released: the combination reaches the focused program again, and nothing here.
  EXPECT_EQ(app.value(R"(return await hoshipal.pushToTalk.set("");)"),
            json::parse(R"({"state": "off", "backend": "x11"})"));
  run_shell("xdotool keydown ctrl+alt+space sleep 0.3 keyup ctrl+alt+space");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(app.value("return window.ptt.length;"), 4);
}

TEST_F(ShellWindow, APushToTalkKeyAnotherProgramHoldsIsAnErrorTextAndTheAppGoesOn) {
  TempDir other_dirs;
  App first(xdg_.path());
  App second(other_dirs.path());
  first.wait_loaded();
  second.wait_loaded();
  EXPECT_EQ(first.value(R"(return (await hoshipal.pushToTalk.set("Ctrl+Alt+Space")).state;)"), "on");
  EXPECT_EQ(second.error(R"(await hoshipal.pushToTalk.set("Ctrl+Alt+Space");)"),
            "Ctrl+Alt+Space is already taken by another program");
  EXPECT_EQ(second.value(R"(return (await hoshipal.pushToTalk.set("Ctrl+Alt+P")).shortcut;)"), "Ctrl+Alt+P");
  // Once the first lets go, the second may have it.
  EXPECT_EQ(first.value(R"(return (await hoshipal.pushToTalk.set("")).state;)"), "off");
  EXPECT_EQ(second.value(R"(return (await hoshipal.pushToTalk.set("Ctrl+Alt+Space")).state;)"), "on");

  EXPECT_EQ(
      first.error(R"(await hoshipal.pushToTalk.set("Space");)"),
      "pushToTalk.set: the shortcut `Space` needs Ctrl, Alt or Super: without one it would take the key "
      "from ordinary typing");
  EXPECT_EQ(first.error(R"(await hoshipal.pushToTalk.set(3);)"),
            "pushToTalk.set: argument `shortcut` must be a string");
  EXPECT_EQ(first.value(R"(return await hoshipal.core.invoke("echo", { text: "still here" });)"),
            "still here");
}

TEST_F(ShellWindow, OnWaylandThePushToTalkKeyIsTheDesktopPortalsShortcutOrUnavailableWithoutOne) {
  if (!fs::exists("/usr/bin/weston")) GTEST_SKIP() << "weston is missing (scripts/setup.sh installs it)";
  TempDir tmp;
  Weston weston(tmp.path());
  ASSERT_TRUE(weston.ready()) << weston.log();
  App app(xdg_.path(), {shell_harness()}, weston.client_env());
  app.wait_loaded();
  // The private bus has no portal: no key grab is tried, the settings get the reason.
  const json unavailable = app.value(R"(
    window.ptt = [];
    hoshipal.events.listen(e => window.ptt.push(e.type === "pushToTalk.changed" ? e.type + " " + e.shortcut : e.type));
    return await hoshipal.pushToTalk.set("Ctrl+Alt+Space");)");
  EXPECT_EQ(unavailable.value("state", ""), "unavailable") << unavailable.dump();
  EXPECT_TRUE(unavailable.value("reason", "").starts_with("the desktop offers no global shortcuts"))
      << unavailable;

  ChildProcess portal(
      {"/usr/bin/python3", (fixture_dir().parent_path() / "fake_global_shortcuts_portal.py").string()}, {});
  ASSERT_EQ(portal.read_line(10s), std::optional<std::string>("ready")) << portal.error_output();
  EXPECT_EQ(app.value(R"(return await hoshipal.pushToTalk.set("Ctrl+Alt+Space");)"),
            json::parse(R"({"state": "on", "shortcut": "CTRL+ALT+space", "backend": "portal"})"));
  ASSERT_TRUE(portal.read_line(5s).value_or("").starts_with("session "));
  ASSERT_TRUE(portal.read_line(5s).value_or("").ends_with(" push-to-talk CTRL+ALT+space"));
  portal.write_line("activate");
  portal.write_line("deactivate");
  EXPECT_EQ(push_to_talk_events(app, 2), json({"pushToTalk.pressed", "pushToTalk.released"}));
  // The user gives the shortcut another trigger in the desktop's settings: the page hears of it.
  portal.write_line("change Press Ctrl+Shift+K");
  EXPECT_EQ(push_to_talk_events(app, 3),
            json({"pushToTalk.pressed", "pushToTalk.released", "pushToTalk.changed Press Ctrl+Shift+K"}));
}

TEST_F(ShellWindow, HoshipalWithABrokenConfigFileExitsNonZeroWithTheJsonError) {
  struct Case {
    const char* name;
    const char* content;
  };
  for (const Case& c : {Case{"not JSON", "{"}, Case{"a missing field", R"({"provider": "open_ai"})"}}) {
    TempDir root;
    const fs::path config_dir = root.path() / "config" / "com.ranvelle.hoshipal";
    fs::create_directories(config_dir);
    std::ofstream(config_dir / "config.json") << c.content;
    App app(root.path(), {hoshipal_app()});
    const auto status = app.wait(kStart);
    ASSERT_TRUE(status.has_value()) << c.name << ": still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << c.name << ": status " << *status;
    const std::string err = app.process().error_output();
    EXPECT_NE(err.find("hoshipal: the setup hook failed: json error: "), std::string::npos) << c.name << ":\n"
                                                                                            << err;
    // The configuration is read first, so the memory store was never opened.
    EXPECT_FALSE(fs::exists(root.path() / "data" / "com.ranvelle.hoshipal" / "hoshipal.sqlite")) << c.name;
  }
}

TEST_F(ShellWindow, HoshipalStartsWithDefaultsAndLoadsItsPage) {
  App app(xdg_.path(), {hoshipal_app()}, {{"HOSHIPAL_REPORT_READY", "1"}});
  bool loaded = false;
  for (int i = 0; i < 400 && !loaded; ++i) {
    loaded = app.process().error_output().contains("hoshipal: page loaded");
    if (!loaded) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(loaded) << app.process().error_output();
  EXPECT_TRUE(fs::exists(xdg_.path() / "config" / "com.ranvelle.hoshipal" / "config.json"));
  EXPECT_TRUE(fs::exists(xdg_.path() / "data" / "com.ranvelle.hoshipal" / "hoshipal.sqlite"));
  const std::string wid = app.window_id();
  EXPECT_NE(run_shell("xprop -id " + wid + " WM_NAME").out.find("\"HoshiPal\""), std::string::npos);
  ::kill(app.process().pid(), SIGTERM);
}

}  // namespace
}  // namespace hoshipal
