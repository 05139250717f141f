// The shell's toolkit-free rules: scheme paths and model-file checks, message parsing,
// the window configuration, the permission set, where the window comes back and the
// autostart entry, the input region and the push-to-talk shortcut.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "autostart.hpp"
#include "bridge_protocol.hpp"
#include "input_region.hpp"
#include "platform/temp_app_handle.hpp"
#include "schemes.hpp"
#include "shell.hpp"
#include "shortcut.hpp"
#include "window_placement.hpp"

namespace hoshipal::shell {
namespace {

// Pins the compiled-in window as literals. The placement tests further down pass 380 and 520 by
// hand, so a new window size has to be carried over there separately.
TEST(MainWindowConfig, IsTheCompiledInWindow) {
  const WindowConfig w = main_window_config();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "HoshiPal");
  EXPECT_EQ(w.width, 380);
  EXPECT_EQ(w.height, 520);
  EXPECT_TRUE(w.transparent);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.resizable);
  EXPECT_FALSE(w.always_on_top);
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.focused);
  EXPECT_EQ(w.url, "app://localhost/index.html");
}

// The operations are listed by hand, so a new ShellOp is not covered until it is added here.
// Permission hangs on the exact window label: "Main" is refused like a stranger.
TEST(Permissions, MainMayUseEveryPageOperationOthersNone) {
  for (const ShellOp op :
       {ShellOp::StartDragging, ShellOp::SetAlwaysOnTop, ShellOp::Close, ShellOp::DialogOpen,
        ShellOp::AutostartGet, ShellOp::AutostartSet, ShellOp::EventsNext, ShellOp::TraySetMuted,
        ShellOp::SetInputRegion, ShellOp::Capabilities, ShellOp::PushToTalkSet}) {
    EXPECT_TRUE(is_permitted("main", op)) << shell_op_name(op);
    EXPECT_FALSE(is_permitted("other", op)) << shell_op_name(op);
    EXPECT_FALSE(is_permitted("Main", op)) << shell_op_name(op);
    // Name and operation must map back to each other, because the page sends the name and the
    // shell acts on the enum value.
    EXPECT_EQ(parse_shell_op(shell_op_name(op)), op);
  }
  // Always-at-bottom has no page operation at all.
  for (const char* name : {"window.setAlwaysOnBottom", "window.setAlwaysOnTop ", "Window.close", ""}) {
    // The trailing space and the capital W show that a name has to match whole and in its own
    // letter case.
    EXPECT_FALSE(parse_shell_op(name).has_value()) << name;
  }
}

// Only the last extension counts, so "/x.html.gz" is not served as HTML. An extension that is not
// known, or none at all, falls back to application/octet-stream.
TEST(ContentTypes, FollowTheExtensionInAnyCase) {
  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case& c :
       {Case{"/index.html", "text/html; charset=utf-8"},
        Case{"/assets/index-3f2a.js", "text/javascript; charset=utf-8"},
        Case{"/assets/index-3f2a.css", "text/css; charset=utf-8"}, Case{"/icon.PNG", "image/png"},
        Case{"/ai.vrm", "model/gltf-binary"}, Case{"/model.fbx", "application/octet-stream"},
        Case{"/noext", "application/octet-stream"}, Case{"/x.html.gz", "application/octet-stream"}}) {
    EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
  }
}

TEST(AppOrigin, AcceptsOnlyTheAppsOwnOrigin) {
  // After the host the text may end or go on with a slash, a question mark or a hash sign; these
  // are the forms that keep "localhost" the complete host.
  for (const char* uri : {"app://localhost", "app://localhost/", "app://localhost/index.html",
                          "app://localhost?x", "app://localhost#top"}) {
    EXPECT_TRUE(is_app_origin_uri(uri)) << uri;
  }
  for (const char* uri :
       {"app://localhost.evil/index.html", "app://localhost:8080/", "app://other/", "asset://localhost/x.vrm",
        "https://localhost/", "data:text/html,app://localhost/", "APP://localhost/", ""}) {
    EXPECT_FALSE(is_app_origin_uri(uri)) << uri;
  }
}

// The page puts a whole absolute path behind the URI's own slash. "/%2Fhome%2Fu%2Fa.vrm" therefore
// loses one slash when decoded, while the unencoded "/home/u/a.vrm" keeps its only one.
TEST(AssetPaths, DecodeTheWholePercentEncodedPath) {
  struct Case {
    const char* uri_path;
    const char* file;
  };
  // Decoding happens once and is not form decoding: "%25y" becomes "%y" and stops there, and a
  // plus sign stays a plus sign. Multi-byte UTF-8 sequences come out as their original bytes.
  for (const Case& c : {Case{"/%2Fhome%2Fu%2Fa.vrm", "/home/u/a.vrm"}, Case{"/home/u/a.vrm", "/home/u/a.vrm"},
                        Case{"/%2Ftmp%2F%E3%83%A2%E3%83%87%E3%83%AB%201.VRM", "/tmp/モデル 1.VRM"},
                        Case{"/%2Fa+b.vrm", "/a+b.vrm"}, Case{"/%2Fx%25y.fbx", "/x%y.fbx"}}) {
    EXPECT_EQ(asset_file_path(c.uri_path), c.file) << c.uri_path;
  }
  // The empty string is the one failure value. It covers a path with nothing in it, an encoded NUL
  // byte, digits that are not hexadecimal and an escape cut off at the end.
  for (const char* bad : {"/", "", "/%2Fa%00.vrm", "/%2Fa%zz.vrm", "/%2Fa.vrm%", "/%2Fa.vrm%4"}) {
    EXPECT_EQ(asset_file_path(bad), "") << bad;
  }
}

// The name alone is judged here, without touching the disk. ".vrm" passes because nothing is
// required before the dot.
TEST(ModelFiles, NamesEndInVrmOrFbxInAnyCase) {
  for (const char* name : {"a.vrm", "A.VRM", "b.Fbx", ".vrm", "x.tar.fbx"})
    EXPECT_TRUE(is_model_file_name(name)) << name;
  // The dot is part of the ending, so a bare "vrm" fails, and a trailing space makes it a
  // different ending.
  for (const char* name : {"a.vrm.txt", "vrm", "a.glb", "a.vr", "a.fbx "})
    EXPECT_FALSE(is_model_file_name(name)) << name;
}

// Builds real files and links in a temporary folder, since resolution depends on what is on disk.
// The files hold only the word "data", so a passing case shows that the content is not examined.
class ModelFileResolution : public ::testing::Test {
 protected:
  std::string write(const std::string& name) {
    const auto path = dir_.path() / name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // path is handed out.
    std::ofstream(path) << "data";
    return path.string();
  }
  // The target need not exist, which is how the dangling link below is made. Note the order: link
  // name first, then target, the reverse of create_symlink.
  std::string link(const std::string& name, const std::string& target) {
    const auto path = dir_.path() / name;
    std::filesystem::create_symlink(target, path);
    return path.string();
  }
  testing::TempDir dir_;
};

// Covers both ways a name can mislead: a model name on something that is no model, and another
// name on a real one. The final target decides in each case.
TEST_F(ModelFileResolution, ServesRegularModelFilesAndRefusesEverythingElse) {
  const auto model = write("avatar.VRM");
  const auto fbx = write("dance.fbx");
  const auto text = write("notes.txt");
  // A folder with a model's ending. It is refused itself further down, and it must exist for the
  // path through ".." to resolve.
  std::filesystem::create_directory(dir_.path() / "folder.vrm");
  const auto to_text = link("sneaky.vrm", text);
  const auto to_model = link("alias.txt", model);
  const auto dangling = link("gone.vrm", (dir_.path() / "missing.vrm").string());

  // ASSERT rather than EXPECT, because the next line dereferences the result, which is undefined
  // when it holds an error.
  ASSERT_TRUE(resolve_model_file(model).has_value());
  EXPECT_EQ(*resolve_model_file(model), std::filesystem::path(model));
  EXPECT_TRUE(resolve_model_file(fbx).has_value());
  // A link is judged by what it points at.
  ASSERT_TRUE(resolve_model_file(to_model).has_value());
  // The answer is the path of the target, avatar.VRM, and not alias.txt, so the name that was
  // checked is the name that gets opened.
  EXPECT_EQ(*resolve_model_file(to_model), std::filesystem::path(model));
  // A dotted detour resolves to the same file.
  EXPECT_TRUE(resolve_model_file((dir_.path() / "folder.vrm" / ".." / "avatar.VRM").string()).has_value());

  struct Refused {
    std::string path;
    AssetStatus status;
  };
  // Forbidden means that something is there but is not a regular model file. NotFound means that
  // nothing is there to judge, and it is also the answer for a relative or empty path.
  for (const Refused& r :
       {Refused{text, AssetStatus::Forbidden}, Refused{to_text, AssetStatus::Forbidden},
        Refused{(dir_.path() / "folder.vrm").string(), AssetStatus::Forbidden},
        Refused{"/dev/null", AssetStatus::Forbidden},
        Refused{(dir_.path() / "missing.vrm").string(), AssetStatus::NotFound},
        Refused{dangling, AssetStatus::NotFound}, Refused{"relative.vrm", AssetStatus::NotFound},
        Refused{"", AssetStatus::NotFound}}) {
    const auto result = resolve_model_file(r.path);
    ASSERT_FALSE(result.has_value()) << r.path;
    EXPECT_EQ(result.error(), r.status) << r.path;
  }
}

// A message is accepted only with the session's token and then becomes one of two types, chosen by
// "kind". std::get throws when the other type came back, so it checks the kind as well.
TEST(BridgeMessages, ReadInvokeAndShellMessagesCarryingTheToken) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  // The double braces around "x" make `args` an object; the single pair in {1, 2} further down
  // makes an array.
  auto invoke = parse_bridge_message(
      Json{{"token", token}, {"kind", "invoke"}, {"cmd", "get_config"}, {"args", {{"x", 1}}}}, token);
  ASSERT_TRUE(invoke.has_value()) << invoke.error();
  const auto& inv = std::get<InvokeMessage>(*invoke);
  EXPECT_EQ(inv.cmd, "get_config");
  EXPECT_EQ(inv.args, (Json{{"x", 1}}));

  // Absent or null arguments become an empty object; others go to the router as sent.
  for (const Json& msg : {Json{{"token", token}, {"kind", "invoke"}, {"cmd", "c"}},
                          Json{{"token", token}, {"kind", "invoke"}, {"cmd", "c"}, {"args", nullptr}}}) {
    const auto parsed = parse_bridge_message(msg, token);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(std::get<InvokeMessage>(*parsed).args, Json::object());
  }
  // Arguments of the wrong shape are not this parser's concern, so an array comes through
  // unchanged as long as the envelope is right.
  const auto array_args =
      parse_bridge_message(Json{{"token", token}, {"kind", "invoke"}, {"cmd", "c"}, {"args", {1, 2}}}, token);
  ASSERT_TRUE(array_args.has_value());
  EXPECT_TRUE(std::get<InvokeMessage>(*array_args).args.is_array());

  auto op = parse_bridge_message(
      Json{{"token", token}, {"kind", "shell"}, {"op", "window.setAlwaysOnTop"}, {"args", {{"on", true}}}},
      token);
  ASSERT_TRUE(op.has_value()) << op.error();
  // The operation leaves the parser as an enum value, so later code has no name left to check.
  EXPECT_EQ(std::get<ShellMessage>(*op).op, ShellOp::SetAlwaysOnTop);
}

TEST(BridgeMessages, RefuseMessagesWithoutTheTokenAndMalformedOnes) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  // In turn: no token, one that differs in its last digit, one of the wrong type, a message that
  // is no object, and an empty token. All of them get the same text, which does not tell the
  // sender what was wrong.
  for (const Json& msg :
       {Json{{"kind", "invoke"}, {"cmd", "get_config"}},
        Json{{"token", "0123456789abcdef0123456789abcdee"}, {"kind", "invoke"}, {"cmd", "x"}},
        Json{{"token", 1}, {"kind", "invoke"}, {"cmd", "x"}}, Json("not an object"),
        Json{{"token", ""}, {"kind", "invoke"}, {"cmd", "x"}}}) {
    const auto parsed = parse_bridge_message(msg, token);
    ASSERT_FALSE(parsed.has_value()) << msg.dump();
    EXPECT_EQ(parsed.error(), kRefusedText);
  }
  struct Bad {
    Json msg;
    const char* text;
  };
  // These carry the right token, so they get past the refusal and earn a specific message. Only
  // its beginning is compared, which leaves the wording after it free.
  for (const Bad& b :
       {Bad{Json{{"token", token}, {"kind", "run"}}, "malformed message: \"kind\" must be"},
        Bad{Json{{"token", token}, {"kind", "invoke"}, {"cmd", 3}}, "malformed message: the command"},
        Bad{Json{{"token", token}, {"kind", "shell"}, {"op", "window.setAlwaysOnBottom"}},
            "unknown shell operation `window.setAlwaysOnBottom`"}}) {
    const auto parsed = parse_bridge_message(b.msg, token);
    ASSERT_FALSE(parsed.has_value()) << b.msg.dump();
    EXPECT_TRUE(parsed.error().starts_with(b.text)) << parsed.error();
  }
  // The name is quoted as sent, capital letter included, so a misspelling stays visible.
  EXPECT_EQ(unknown_command_text("Get_config"), "unknown command `Get_config`");
}

TEST(InputRegion, NullOrNoRectsIsTheWholeWindowAndRectsRoundOutwards) {
  // Two layers have to be told apart: the outer one says whether the argument was valid, the inner
  // one whether there is a region at all. No inner value means the whole window takes clicks.
  for (const Json& whole : {Json::object(), Json{{"rects", nullptr}}}) {
    const auto r = input_region_argument(whole);
    ASSERT_TRUE(r.has_value()) << whole.dump();
    EXPECT_FALSE(r->has_value()) << whole.dump();
  }
  // Json::array() has to be spelled out, because an empty pair of braces would make null, and null
  // means the opposite here.
  const auto empty = input_region_argument(Json{{"rects", Json::array()}});
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->empty()) << "an empty list lets every click through";

  // A fractional edge keeps the pixel it partly covers; no area, no rectangle.
  const auto r = input_region_argument(Json::parse(R"({"rects": [
      {"x": 6, "y": 332.4, "width": 368, "height": 181.6},
      {"x": 10.5, "y": -3.25, "width": 0.25, "height": 1},
      {"x": 50, "y": 50, "width": 0, "height": 10},
      {"x": 0, "y": 0, "width": 380, "height": 0}]})"));
  ASSERT_TRUE(r.has_value() && r->has_value());
  // Edges are rounded, not sizes. The first rectangle runs from 332.4 to 514, so it covers 332 to
  // 514 and is 182 high. The second runs from -3.25 to -2.25, which widens to -4 and -2, a height
  // of 2. The two without area are dropped.
  EXPECT_EQ(**r, (std::vector<RegionRect>{{6, 332, 368, 182}, {10, -4, 1, 2}}));
}

// In these rows the first flag equals the `shapes` input, while the other two follow the display
// type alone. A type that is neither X11 nor Wayland keeps its own type name as the backend and
// gets no flags.
TEST(DisplayCapabilities, FollowTheBackendAndTheInputShapes) {
  struct Case {
    const char* type;
    bool shapes;
    DisplayCapabilities expected;
  };
  for (const Case& c : {
           Case{"GdkX11Display", true, {"x11", true, true, true}},
           // An X server without the Shape extension: the window works, clicks cannot pass.
           Case{"GdkX11Display", false, {"x11", false, true, true}},
           Case{"GdkWaylandDisplay", true, {"wayland", true, false, false}},
           Case{"GdkBroadwayDisplay", false, {"GdkBroadwayDisplay", false, false, false}},
       }) {
    EXPECT_EQ(capabilities_of(c.type, c.shapes), c.expected) << c.type << " " << c.shapes;
  }
}

// The full message is compared, since the entry's index and the field are what lead a page author
// to the mistake. Indexes count from zero: the second rectangle is rects[1].
TEST(InputRegion, RejectsMalformedRectanglesNamingTheEntry) {
  struct Bad {
    const char* args;
    const char* text;
  };
  for (const Bad& b : {
           Bad{R"([])", "window.setInputRegion: the arguments must be an object"},
           Bad{R"({"rects": {"x": 1}})", "window.setInputRegion: `rects` must be an array or null"},
           Bad{R"({"rects": [[0, 0, 10, 10]]})", "window.setInputRegion: rects[0] must be an object"},
           Bad{R"({"rects": [{"x": 0, "y": 0, "width": 1, "height": 1}, {"x": 0, "y": "0", "width": 1,
               "height": 1}]})",
               "window.setInputRegion: rects[1].y must be a number"},
           Bad{R"({"rects": [{"x": 0, "y": 0, "width": 1}]})",
               "window.setInputRegion: rects[0].height must be a number"},
           Bad{R"({"rects": [{"x": 0, "y": 0, "width": -5, "height": 1}]})",
               "window.setInputRegion: rects[0] has a negative size"},
           Bad{R"({"rects": [{"x": 1e300, "y": 0, "width": 1, "height": 1}]})",
               "window.setInputRegion: rects[0].x is out of range"},
           Bad{R"({"rects": [{"x": 0, "y": 0, "width": 1, "height": 2000001}]})",
               "window.setInputRegion: rects[0].height is out of range"},
       }) {
    // Json::parse throws on invalid text, so a typing slip in the table fails loudly instead of
    // passing for a refusal.
    const auto r = input_region_argument(Json::parse(b.args));
    ASSERT_FALSE(r.has_value()) << b.args;
    EXPECT_EQ(r.error(), b.text) << b.args;
  }
  Json many = Json::array();
  // The `<=` makes one rectangle more than the limit: 513 when the limit is 512.
  for (std::size_t i = 0; i <= kMaxRegionRects; ++i)
    many.push_back({{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}});
  const auto r = input_region_argument(Json{{"rects", many}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "window.setInputRegion: at most 512 rectangles, got 513");
  // With one entry removed the list holds exactly 512, which shows that the limit itself is still
  // allowed.
  many.erase(many.begin());
  EXPECT_TRUE(input_region_argument(Json{{"rects", many}}).has_value());
}

// Argument parsing is kept apart from carrying out the operation, so a malformed request can be
// refused with nothing changed. That is also why these checks run without a window.
TEST(ShellOperationArguments, AreCheckedBeforeAnythingHappens) {
  // The three switches share one parser, and the error text starts with the name of the operation
  // that was asked for.
  for (const ShellOp op : {ShellOp::SetAlwaysOnTop, ShellOp::AutostartSet, ShellOp::TraySetMuted}) {
    EXPECT_EQ(on_argument(op, Json{{"on", true}}), true);
    EXPECT_EQ(on_argument(op, Json{{"on", false}}), false);
    // There is no conversion: the text "true" and the number 1 are refused like a missing
    // argument.
    for (const Json& bad : {Json{{"on", "true"}}, Json::object(), Json{{"on", 1}}, Json::array()}) {
      EXPECT_EQ(on_argument(op, bad).error(),
                std::string(shell_op_name(op)) + ": argument `on` must be a boolean");
    }
  }

  // With no filters given, the dialog offers one named "Model" for the two model formats.
  const auto defaults = dialog_open_filters(Json::object());
  ASSERT_TRUE(defaults.has_value());
  ASSERT_EQ(defaults->size(), 1U);
  EXPECT_EQ((*defaults)[0].name, "Model");
  EXPECT_EQ((*defaults)[0].extensions, (std::vector<std::string>{"fbx", "vrm"}));
  // An explicit `multiple` of false is accepted because it asks for what happens anyway; true is
  // refused in the list below.
  const auto given = dialog_open_filters(
      Json{{"multiple", false}, {"filters", {{{"name", "Model"}, {"extensions", {"fbx", "vrm"}}}}}});
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ((*given)[0].extensions, (std::vector<std::string>{"fbx", "vrm"}));

  // In turn: several files at once, filters that are no list, a wildcard, an extension with a
  // slash in it, a filter without a name, and arguments that are no object.
  for (const Json& bad : {Json{{"multiple", true}}, Json{{"filters", "vrm"}},
                          Json{{"filters", {{{"name", "M"}, {"extensions", {"*"}}}}}},
                          Json{{"filters", {{{"name", "M"}, {"extensions", {"v/rm"}}}}}},
                          Json{{"filters", {{{"extensions", {"vrm"}}}}}}, Json("x")}) {
    const auto parsed = dialog_open_filters(bad);
    ASSERT_FALSE(parsed.has_value()) << bad.dump();
    EXPECT_TRUE(parsed.error().starts_with("dialog.open: ")) << parsed.error();
  }
}

// Checks form and freshness only: 32 lower-case hexadecimal digits, and two calls that differ. It
// cannot show how unpredictable the digits are.
TEST(BridgeToken, IsFreshHexEachTime) {
  const auto a = new_bridge_token();
  const auto b = new_bridge_token();
  EXPECT_EQ(a.size(), 32U);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Two monitors side by side: a 1920x1080 primary with a 40-pixel panel at its top, and a
// 1280x1024 one to its right.
const std::vector<Monitor> kTwoMonitors{
    Monitor{"DP-1", Rect{0, 40, 1920, 1040}, true},
    Monitor{"HDMI-1", Rect{1920, 0, 1280, 1024}, false},
};

// The rule behind the cases: take the window's offset from its saved monitor area, apply it to
// that monitor's present area or, if it is gone, to the primary's, then push the window in until
// it fits.
TEST(WindowPlacement, ComesBackWhereItWasOrFullyVisibleOnTheRightMonitor) {
  struct Case {
    const char* what;
    SavedPlacement saved;
    std::vector<Monitor> monitors;
    Point expected;
  };
  // The areas as they were at saving time. They equal those in kTwoMonitors, so cases using that
  // list move the window only if it did not fit.
  const Rect primary_then{0, 40, 1920, 1040};
  const Rect second_then{1920, 0, 1280, 1024};
  // With the second monitor gone, (2500, 100) is 580 right of and 100 below its corner (1920, 0);
  // on the primary at (0, 40) that gives (580, 140). With (3000, 900) the offset is (1080, 900), y
  // becomes 940, and the window's height of 520 limits it to 1080 - 520 = 560.
  const std::vector<Case> cases{
      {"on the primary, unchanged", {"DP-1", primary_then, {300, 200}}, kTwoMonitors, {300, 200}},
      {"on the second monitor, unchanged", {"HDMI-1", second_then, {2500, 100}}, kTwoMonitors, {2500, 100}},
      {"partly under the panel", {"DP-1", primary_then, {100, 10}}, kTwoMonitors, {100, 40}},
      {"hanging over the right edge of the second",
       {"HDMI-1", second_then, {3000, 900}},
       kTwoMonitors,
       {3200 - 380, 1024 - 520}},
      {"second monitor gone: same offset on the primary",
       {"HDMI-1", second_then, {2500, 100}},
       {kTwoMonitors[0]},
       {580, 140}},
      {"second monitor gone, offset too far for the primary",
       {"HDMI-1", second_then, {3000, 900}},
       {kTwoMonitors[0]},
       {1080, 1080 - 520}},
      {"its monitor moved to the left of the primary",
       {"HDMI-1", second_then, {2500, 100}},
       {kTwoMonitors[0], Monitor{"HDMI-1", Rect{-1280, 0, 1280, 1024}, false}},
       {-700, 100}},
      {"its monitor shrank and the window is off it",
       {"DP-1", primary_then, {1500, 700}},
       {Monitor{"DP-1", Rect{0, 0, 1024, 600}, true}},
       {1024 - 380, 600 - 520}},
      {"far off every monitor", {"DP-1", primary_then, {-50000, 90000}}, kTwoMonitors, {0, 40 + 1040 - 520}},
      {"no primary marked: the first monitor",
       {"gone", Rect{0, 0, 800, 600}, {10, 10}},
       {Monitor{"A", Rect{100, 100, 1000, 800}, false}, Monitor{"B", Rect{1100, 100, 1000, 800}, false}},
       {110, 110}},
      {"larger than its monitor: the top-left corner stays on it",
       {"small", Rect{0, 0, 300, 400}, {50, 50}},
       {Monitor{"small", Rect{0, 0, 300, 400}, true}},
       {0, 0}},
  };
  for (const Case& c : cases) {
    // For the window larger than its monitor the right-hand limit is 300 - 380 = -80, below the
    // left edge at 0. The left and top edges have to win there, so that the corner stays visible.
    EXPECT_EQ(restored_position(c.saved, c.monitors, 380, 520), c.expected) << c.what;
  }
  // No saved place, or no monitor to put the window on, gives no position at all instead of a
  // made-up one.
  EXPECT_EQ(restored_position(std::nullopt, kTwoMonitors, 380, 520), std::nullopt);
  EXPECT_EQ(restored_position(SavedPlacement{"DP-1", primary_then, {1, 2}}, {}, 380, 520), std::nullopt);
}

TEST(WindowPlacement, TheMonitorOfAWindowIsTheOneItOverlapsMost) {
  // Spans x 1800 to 2180 across the border at 1920: 120 pixels on DP-1 and 260 on HDMI-1. The next
  // one, 100 pixels further left, has 220 and 160, which turns the answer round.
  EXPECT_EQ(monitor_of(Rect{1800, 100, 380, 520}, kTwoMonitors)->name, "HDMI-1");
  EXPECT_EQ(monitor_of(Rect{1700, 100, 380, 520}, kTwoMonitors)->name, "DP-1");
  // A window that touches no monitor belongs to none, and the answer is a null pointer, not the
  // nearest monitor.
  EXPECT_EQ(monitor_of(Rect{5000, 100, 380, 520}, kTwoMonitors), nullptr);
}

TEST(WindowPlacement, TheSavedFileRoundTripsAndDamagedOnesReadAsNothing) {
  // The negative x is deliberate: a window partly off the left edge is a valid thing to save and
  // must survive the round trip.
  const SavedPlacement p{"HDMI-1", Rect{1920, 0, 1280, 1024}, Point{-20, 7}};
  EXPECT_EQ(placement_from_json(placement_to_json(p).dump()), p);
  // The first five are not JSON or lack fields. The others are complete and wrong in one field
  // each: a number as monitor name, an area without width, and an x that is text, a fraction or
  // too large for a 32-bit integer.
  for (const char* bad :
       {"", "{", "[]", "null", R"({"monitor": "A"})",
        R"({"monitor": 1, "monitor_area": {"x":0,"y":0,"width":1,"height":1}, "x":0, "y":0})",
        R"({"monitor": "A", "monitor_area": {"x":0,"y":0,"width":0,"height":1}, "x":0, "y":0})",
        R"({"monitor": "A", "monitor_area": {"x":0,"y":0,"width":9,"height":9}, "x":"1", "y":0})",
        R"({"monitor": "A", "monitor_area": {"x":0,"y":0,"width":9,"height":9}, "x":1.5, "y":0})",
        R"({"monitor": "A", "monitor_area": {"x":0,"y":0,"width":9,"height":9}, "x":99999999999, "y":0})"}) {
    EXPECT_EQ(placement_from_json(bad), std::nullopt) << bad;
  }
}

// Keeps the user's and the system's autostart folders below one temporary folder, so no test reads
// or changes the real ones. The functions under test get these folders as arguments and do not
// look them up.
class Autostart : public ::testing::Test {
 protected:
  std::filesystem::path home() const { return tmp_.path() / "config"; }
  std::filesystem::path system_dir() const { return tmp_.path() / "xdg"; }
  std::filesystem::path user_entry() const { return home() / "autostart" / "com.ranvelle.hoshipal.desktop"; }
  // The first folder is never created, so a lookup has to pass over a missing one and still find
  // the entry in the second.
  std::vector<std::filesystem::path> system_dirs() const { return {tmp_.path() / "empty", system_dir()}; }
  static void put(const std::filesystem::path& path, const std::string& content) {
    // An ofstream does not create folders, so without this the write would fail unnoticed.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }
  static std::string read(const std::filesystem::path& path) {
    // A file that cannot be opened reads as an empty string, so a comparison with real content
    // still fails.
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  testing::TempDir tmp_;
};

TEST_F(Autostart, TheEntryStartsTheProgramAndQuotesPathsThatNeedIt) {
  // The whole text is fixed here once; the later tests compare the written file with
  // autostart_entry() and so rely on this check.
  EXPECT_EQ(autostart_entry("/usr/bin/hoshipal"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=HoshiPal\n"
            "Comment=A 3D companion on your desktop who chats and speaks\n"
            "Exec=/usr/bin/hoshipal\n"
            "Icon=com.ranvelle.hoshipal\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  struct Case {
    const char* program;
    const char* exec;
  };
  // Two layers of escaping add up. Inside quotes a dollar sign gets one backslash, and the file
  // format then doubles it to two; a backslash in the path becomes two and then four. A percent
  // sign is doubled because it would begin a field code, and needs no quotes.
  for (const Case& c : {Case{"/opt/my apps/hoshipal", R"(Exec="/opt/my apps/hoshipal")"},
                        Case{"/opt/100%/hoshipal", "Exec=/opt/100%%/hoshipal"},
                        Case{"/opt/a$b/hoshipal", R"(Exec="/opt/a\\$b/hoshipal")"},
                        Case{R"(/opt/back\slash/h)", R"(Exec="/opt/back\\\\slash/h")"}}) {
    const std::string entry = autostart_entry(c.program);
    // The line breaks on both sides demand the complete line, so a stray character after the
    // closing quote would be noticed.
    EXPECT_NE(entry.find(std::string("\n") + c.exec + "\n"), std::string::npos) << c.program << "\n" << entry;
  }
}

// Without a system entry, turning autostart off deletes the user's file. The test with a system
// entry further down shows the other way, where a file has to stay.
TEST_F(Autostart, OnWritesTheUserEntryAndOffRemovesIt) {
  EXPECT_FALSE(autostart_enabled(home(), system_dirs()));
  ASSERT_TRUE(set_autostart(true, home(), system_dirs(), "/usr/bin/hoshipal").has_value());
  EXPECT_EQ(read(user_entry()), autostart_entry("/usr/bin/hoshipal"));
  EXPECT_TRUE(autostart_enabled(home(), system_dirs()));
  // The word `struct` is required, because `stat` also names the function called on the next line.
  struct stat st {};
  ASSERT_EQ(::stat(user_entry().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644U);
  ASSERT_TRUE(set_autostart(false, home(), system_dirs(), "/usr/bin/hoshipal").has_value());
  EXPECT_FALSE(std::filesystem::exists(user_entry()));
  EXPECT_FALSE(autostart_enabled(home(), system_dirs()));
  // Off twice is no error.
  EXPECT_TRUE(set_autostart(false, home(), system_dirs(), "/usr/bin/hoshipal").has_value());
}

// A user entry, if there is one, decides alone, even against the system's; that one counts only
// when the user has none.
TEST_F(Autostart, HiddenEntriesCountAsOffAndTheUsersEntryOverridesTheSystems) {
  struct Case {
    const char* what;
    // No value means that the file is not written, which is different from an empty or broken one.
    std::optional<std::string> user;
    std::optional<std::string> system;
    bool enabled;
  };
  const std::string plain = "[Desktop Entry]\nType=Application\nExec=hoshipal\n";
  // `Hidden` counts only under [Desktop Entry] and only as a whole key, so "HiddenFromMenu" and a
  // line in another group leave the entry on. Spaces around the equals sign and CRLF line ends do
  // not get in the way.
  const std::vector<Case> cases{
      {"a user entry", plain, std::nullopt, true},
      {"a hidden user entry", plain + "Hidden=true\n", std::nullopt, false},
      {"hidden with spaces and CRLF", "[Desktop Entry]\r\nExec=hoshipal\r\nHidden = true\r\n", std::nullopt,
       false},
      {"Hidden=false", plain + "Hidden=false\n", std::nullopt, true},
      {"Hidden in another group", plain + "[Desktop Action x]\nHidden=true\n", std::nullopt, true},
      {"a key that only begins with Hidden", plain + "HiddenFromMenu=true\n", std::nullopt, true},
      {"turned off for GNOME", plain + "X-GNOME-Autostart-enabled=false\n", std::nullopt, false},
      {"not a desktop entry", "garbage", std::nullopt, false},
      {"only a system entry", std::nullopt, plain, true},
      {"a hidden system entry", std::nullopt, plain + "Hidden=true\n", false},
      {"the user hides the system entry", plain + "Hidden=true\n", plain, false},
      {"the user brings back a hidden system entry", plain, plain + "Hidden=true\n", true},
  };
  for (const Case& c : cases) {
    // Both folders are cleared for each row; otherwise the user entry of an earlier row would
    // override the system entry of this one.
    std::filesystem::remove_all(home());
    std::filesystem::remove_all(system_dir());
    if (c.user) put(user_entry(), *c.user);
    if (c.system) put(system_dir() / "autostart" / "com.ranvelle.hoshipal.desktop", *c.system);
    EXPECT_EQ(autostart_enabled(home(), system_dirs()), c.enabled) << c.what;
  }
}

// The system's entry is left in place, so deleting the user's file could not turn autostart off. A
// user entry with Hidden=true covers it instead.
TEST_F(Autostart, OffOverASystemEntryWritesAHiddenOneAndOnReplacesIt) {
  put(system_dir() / "autostart" / "com.ranvelle.hoshipal.desktop", "[Desktop Entry]\nExec=hoshipal\n");
  EXPECT_TRUE(autostart_enabled(home(), system_dirs()));
  ASSERT_TRUE(set_autostart(false, home(), system_dirs(), "/usr/bin/hoshipal").has_value());
  EXPECT_NE(read(user_entry()).find("\nHidden=true\n"), std::string::npos) << read(user_entry());
  EXPECT_FALSE(autostart_enabled(home(), system_dirs()));
  ASSERT_TRUE(set_autostart(true, home(), system_dirs(), "/usr/bin/hoshipal").has_value());
  // Equality with the fresh entry shows that the file was replaced as a whole and that no Hidden
  // line was left behind.
  EXPECT_EQ(read(user_entry()), autostart_entry("/usr/bin/hoshipal"));
  EXPECT_TRUE(autostart_enabled(home(), system_dirs()));
}

TEST_F(Autostart, AnUnwritableFolderIsAnErrorTextAndNothingElse) {
  // A plain file in the folder's place makes the write fail for root too, which removing write
  // permission would not.
  put(home() / "autostart", "a file where the folder should be");
  const auto on = set_autostart(true, home(), system_dirs(), "/usr/bin/hoshipal");
  ASSERT_FALSE(on.has_value());
  EXPECT_TRUE(on.error().starts_with("the autostart ")) << on.error();
  // The obstacle must survive: the failed call may not delete it to make room.
  EXPECT_EQ(read(home() / "autostart"), "a file where the folder should be");
}

// Each row follows one shortcut through parsing and both writers, so the three have to agree. The
// canonical text differs from the input where letter case or order did.
TEST(PushToTalkShortcut, ReadsModifiersAndOneKeyInAnyCaseAndOrder) {
  struct Case {
    const char* text;
    std::uint8_t modifiers;
    const char* keysym;
    const char* canonical;
    const char* portal;
  };
  // "Alt+PageUp" shows the three spellings apart: the keysym and the trigger say "Prior", the
  // settings say "PageUp". "F9" and "ScrollLock" have no modifier bits and are still accepted.
  for (const Case& c : {
           Case{"Ctrl+Alt+Space", kCtrl | kAlt, "space", "Ctrl+Alt+Space", "CTRL+ALT+space"},
           Case{"alt+ctrl+space", kCtrl | kAlt, "space", "Ctrl+Alt+Space", "CTRL+ALT+space"},
           Case{"Super+Shift+a", kShift | kSuper, "a", "Shift+Super+A", "SHIFT+LOGO+a"},
           Case{"Ctrl+7", kCtrl, "7", "Ctrl+7", "CTRL+7"},
           Case{"F9", 0, "F9", "F9", "F9"},
           Case{"shift+f24", kShift, "F24", "Shift+F24", "SHIFT+F24"},
           Case{"Alt+PageUp", kAlt, "Prior", "Alt+PageUp", "ALT+Prior"},
           Case{"ScrollLock", 0, "Scroll_Lock", "ScrollLock", "Scroll_Lock"},
       }) {
    const auto parsed = parse_shortcut(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    ASSERT_TRUE(parsed->has_value()) << c.text;
    // The first star opens the expected, the second the optional; both were asserted just above.
    EXPECT_EQ(**parsed, (Shortcut{c.modifiers, c.keysym})) << c.text;
    EXPECT_EQ(shortcut_text(**parsed), c.canonical) << c.text;
    EXPECT_EQ(portal_trigger(**parsed), c.portal) << c.text;
  }
  // Guards the constant itself: a default that no longer parses would make value() throw here.
  EXPECT_EQ(parse_shortcut(kDefaultShortcut).value(), (Shortcut{kCtrl | kAlt, "space"}));
  // No text: no shortcut at all.
  EXPECT_EQ(parse_shortcut("").value(), std::nullopt);
}

// The complete texts are compared because users read them in the settings.
TEST(PushToTalkShortcut, RefusesWhatIsNoKeyOrWouldTakeOrdinaryTyping) {
  struct Case {
    const char* text;
    const char* error;
  };
  // "Ctrl+ctrl+A" is reported as `Ctrl`, in the table's spelling and not the typed one. "é" is two
  // bytes in UTF-8, so it is not taken for a single letter and ends as an unknown key.
  for (const Case& c : {
           Case{"Ctrl+Alt", "the shortcut `Ctrl+Alt` has no key after its modifiers"},
           Case{"Ctrl+", "the shortcut `Ctrl+` has no key after its modifiers"},
           Case{"Ctrl+Hyper+A",
                "`Hyper` is not a modifier (Ctrl, Alt, Shift, Super) in the shortcut `Ctrl+Hyper+A`"},
           Case{"Ctrl+ctrl+A", "`Ctrl` is named twice in the shortcut `Ctrl+ctrl+A`"},
           Case{"Ctrl+Enter", "unknown key `Enter` in the shortcut `Ctrl+Enter`"},
           Case{"Ctrl+F25", "unknown key `F25` in the shortcut `Ctrl+F25`"},
           Case{"Ctrl+F0", "unknown key `F0` in the shortcut `Ctrl+F0`"},
           Case{"Ctrl+é", "unknown key `é` in the shortcut `Ctrl+é`"},
           Case{"Space",
                "the shortcut `Space` needs Ctrl, Alt or Super: without one it would take the key from "
                "ordinary typing"},
           Case{"Shift+A",
                "the shortcut `Shift+A` needs Ctrl, Alt or Super: without one it would take the key "
                "from ordinary typing"},
       }) {
    const auto parsed = parse_shortcut(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.error);
  }
  // One byte above the limit of 64. The message leaves the text out, unlike the others.
  EXPECT_EQ(parse_shortcut(std::string(65, 'A')).error(), "the shortcut is too long");

  // The bridge's argument reader adds its own prefix to parse errors and otherwise hands on the
  // parsed result.
  EXPECT_EQ(shortcut_argument(Json{{"shortcut", "Ctrl+Alt+Space"}}).value(),
            (Shortcut{kCtrl | kAlt, "space"}));
  EXPECT_EQ(shortcut_argument(Json{{"shortcut", ""}}).value(), std::nullopt);
  // 28 is the length of the expected beginning, "pushToTalk.set: the shortcut".
  EXPECT_EQ(shortcut_argument(Json{{"shortcut", "Space"}}).error().substr(0, 28),
            "pushToTalk.set: the shortcut");
  // Only an empty text turns the key off. Null or a missing argument is an error, so a forgotten
  // field cannot switch it off by accident.
  for (const Json& bad :
       {Json::object(), Json{{"shortcut", nullptr}}, Json{{"shortcut", 3}}, Json("Space")}) {
    EXPECT_EQ(shortcut_argument(bad).error(), "pushToTalk.set: argument `shortcut` must be a string")
        << bad.dump();
  }
}

TEST(PushToTalkShortcut, IsGrabbedInEveryStateOfCapsLockAndNumLock) {
  constexpr unsigned kControl = 4;
  constexpr unsigned kLock = 2;
  constexpr unsigned kMod2 = 16;
  // The order is part of the comparison: plain, Caps Lock, Num Lock, both, which is 4, 6, 20, 22
  // here.
  EXPECT_EQ(lock_variants(kControl, kLock, kMod2),
            (std::vector<unsigned>{kControl, kControl | kLock, kControl | kMod2, kControl | kLock | kMod2}));
  // A keyboard without Num Lock: only the Caps Lock states, each once.
  EXPECT_EQ(lock_variants(kControl, kLock, 0), (std::vector<unsigned>{kControl, kControl | kLock}));
}

}  // namespace
}  // namespace hoshipal::shell
