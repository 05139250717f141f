#!/usr/bin/python3
"""HoshiPal end to end: the real app in a real window, used the way a person uses it.

Runs inside scripts/test-env.sh (Xvfb + compositor, private session bus with an unlocked
gnome-keyring, PulseAudio null sink); the fake proxy service and fake VOICEVOX engine
answer on loopback. See tests/e2e/README.md.

    scripts/test-env.sh /usr/bin/python3 tests/e2e/e2e_test.py --app build/debug/shell/hoshipal
    scripts/test-env.sh ctest --preset debug -L e2e

Each scenario class starts the app as often as its story needs; the steps of one class
run in order and share the app, and a failed step skips the rest of its class.
"""

import argparse
import functools
import itertools
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness as h  # noqa: E402
from harness import fake_services  # noqa: E402

TEXTS = {
    "gate_no_account": "まずはアカウント作成（メール認証）をお願いします。",
    "gate_refused": "ログイン情報が無効です。ログイン/切り替えしてください。",
    "code_sent": "認証コードを送信しました。メールを確認してください。",
    "registered": "登録完了: ",
    "logged_in": "ログイン完了。",
    "typing": "入力中...",
    "auth_error": "エラー: 認証が必要です。アカウント設定を確認してください。",
    "daily_limit": "エラー: 1日の利用回数上限に達しました。明日また試してください。",
    "error_prefix": "エラー: ",
    "on_top_on": "常に前面: ON",
    "on_top_off": "常に前面: OFF",
    "placeholder": "話しかけてね…",
    "placeholder_no_account": "アカウントからログインしてね。",
}

OPTIONS = argparse.Namespace(app=None, artefacts=None, service=None, docs_images=None)
EMAIL = "e2e@example.com"
PASSWORD = "correct horse 42"
COMPOSER = ("text-input", "send-btn", "mic-btn")


def step(fn):
    """One step of a story: skipped once an earlier step of its class failed."""

    @functools.wraps(fn)
    def wrapper(self):
        cls = type(self)
        if cls.broken:
            self.skipTest(f"an earlier step failed: {cls.broken}")
        try:
            fn(self)
        except BaseException:
            cls.broken = fn.__name__
            cls.shots.take(f"{fn.__name__}-FAILED")
            raise

    return wrapper


def default_config(voicevox_url):
    """A complete configuration record, as a user would keep it, pointing at our VOICEVOX."""
    return {
        "provider": "open_ai",
        "openai": {"api_key": "", "chat_model": "gpt-4.1-mini", "transcription_model": "gpt-4o-mini-transcribe",
                   "base_url": "https://proxy.invalid"},
        "grok": {"api_key": "", "chat_model": "grok-2-latest", "base_url": "https://api.x.ai"},
        "tts": {"engine": "voicevox", "base_url": voicevox_url, "voice": "3", "rate": 180},
        "memory": {"enabled": True, "max_recent_turns": 12},
    }


def for_docs(image, name):
    """Keeps a screenshot for the user guide (README) when the run was asked for them."""
    if OPTIONS.docs_images:
        h.docs_image(image.path, Path(OPTIONS.docs_images) / f"{name}.png")


def chat_turns(entry):
    """The user/assistant messages a chat request carried, as (role, content)."""
    return [(m["role"], m["content"]) for m in entry["json"]["messages"] if m["role"] != "system"]


class Story(unittest.TestCase):
    """Shared set-up: window manager, fakes, a fresh user, artefacts; helpers for steps."""

    broken = None
    name = "story"
    voicevox_timing = "instant"  # the fake engine's (fake_services.py --voicevox-timing)

    @classmethod
    def setUpClass(cls):
        if not os.environ.get("DISPLAY"):
            raise unittest.SkipTest("no display: run through scripts/test-env.sh")
        cls.artefacts = h.fresh_dir(OPTIONS.artefacts, cls.name)
        cls.shots = h.Shots(cls.artefacts)
        cls.tmp = h.temp_root()
        cls.wm = h.WindowManager()
        cls.fakes = h.Fakes(cls.artefacts, voicevox_timing=cls.voicevox_timing)
        cls.dirs = h.UserDirs(cls.tmp / "user")
        cls.app = None
        cls.runs = 0
        h.clear_keychain_item()

    @classmethod
    def tearDownClass(cls):
        if cls.app is not None:
            cls.app.stop()
        cls.fakes.stop()
        cls.wm.stop()
        h.clear_keychain_item()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def accept_account(cls, stored):
        """The fake proxy accepts `cls.account`; with `stored` the keychain holds it as after a sign-in."""
        account_id, password = cls.account
        cls.fakes.call("/__accounts", {"account_id": account_id, "password": password}, service="proxy")
        if stored:
            subprocess.run(["secret-tool", "store", "--label=hoshipal", "service", "hoshipal", "account",
                            "proxy_credentials"], text=True, check=True,
                           input=json.dumps({"account_id": account_id, "password": password}))

    # -- starting and stopping --

    @classmethod
    def proxy_url(cls):
        return cls.fakes.proxy

    @classmethod
    def app_env(cls):
        """More of the app's environment, for a scenario that needs it."""
        return {}

    @classmethod
    def start_app(cls):
        cls.runs += 1
        env = {"MIRUNEL_PROXY_URL": cls.proxy_url(), "HOSHIPAL_MOCK_CAPTURE": "1", **cls.app_env()}
        cls.app = h.App(OPTIONS.app, cls.dirs, env, cls.artefacts, f"hoshipal-run{cls.runs}")
        cls.app.place_window()
        return cls.app

    def wait_started(self):
        """Until the start-up account gate has decided: overlay shown, or composer usable."""
        return self.app.wait_page(
            "the page to finish starting",
            lambda s: s.shown("auth-status") or all(s[i] is not None and s[i].enabled for i in COMPOSER),
            timeout=h.START_TIMEOUT)

    def quit_with_button(self):
        snap = self.page()
        if not snap.shown("close-btn"):
            self.app.click(snap["settings-btn"])
            snap = self.app.wait_page("the settings overlay", lambda s: s.shown("close-btn"))
        self.app.click(snap["close-btn"])
        status = self.app.wait_exit(30)
        self.assertIsNotNone(status, "the quit button did not end the process")
        self.assertEqual(status, 0, self.app.output()[-2000:])
        self.app.log.close()
        type(self).app = None

    # -- reading --

    def page(self):
        return self.app.wait_page("the page", lambda s: True)

    def wait_messages(self, what, expected, timeout=h.STEP_TIMEOUT):
        try:
            return self.app.wait_page(what, lambda s: s.messages() == expected, timeout=timeout)
        except h.Failure as e:
            snap = self.app.page.snapshot()
            raise h.Failure(f"{e}\n  expected {expected}\n  shown    {snap.messages() if snap else None}")

    def assert_composer(self, snap, enabled):
        for element in COMPOSER:
            self.assertEqual(snap[element].enabled, enabled, f"#{element} enabled")

    def send_typed(self, text):
        snap = self.page()
        self.app.type_into(snap["text-input"], text)
        self.app.key("Return")

    def type_field(self, element, text):
        self.app.type_into(self.page()[element], text)


class NewUser(Story):
    """A new user: first start, sign up, quit; a conversation, settings, quit; a restart."""

    name = "new-user"

    @step
    def test_1_first_start_asks_for_an_account_and_keeps_the_composer_locked(self):
        self.assertFalse(self.dirs.config_file.exists())
        self.start_app()
        snap = self.wait_started()
        for_docs(self.shots.take_until("first-start", h.overlay_shown), "first-start")
        self.assertTrue(self.dirs.config_file.exists(), "config.json created at first start")
        cfg = self.dirs.read_config()
        self.assertEqual(cfg["provider"], "open_ai")
        self.assertEqual(cfg["tts"]["voice"], "3")
        self.assertTrue(self.dirs.database.exists())
        self.assertEqual(snap["auth-status"].text, TEXTS["gate_no_account"])
        self.assertTrue(snap.shown("auth-email"))
        self.assert_composer(snap, False)
        self.assertEqual(snap.bubbles(), [("centre", TEXTS["placeholder_no_account"])])
        self.assertEqual(self.fakes.log(path="/auth/validate"), [], "nothing to validate without an account")
        self.assertIsNone(h.keychain_item())

    @step
    def test_2_sign_up_with_the_mailed_code_unlocks_the_composer_and_fills_the_keychain(self):
        self.type_field("auth-email", EMAIL)
        self.app.click(self.page()["auth-send-code"])
        self.app.wait_page("the code-sent notice", lambda s: s["auth-status"].text == TEXTS["code_sent"])
        code = self.fakes.call("/__codes", service="proxy")[EMAIL]
        requests = self.fakes.log(path="/auth/request")
        self.assertEqual([r["json"] for r in requests], [{"email": EMAIL}])

        self.type_field("auth-code", code)
        self.type_field("auth-password", PASSWORD)
        self.shots.take("sign-up-filled")
        self.app.click(self.page()["auth-verify"])
        snap = self.app.wait_page("the overlay to close", lambda s: not s.shown("auth-status"))
        self.assert_composer(snap, True)
        self.assertEqual(snap.messages(), [])
        self.shots.take_until("signed-up", lambda im: not h.overlay_shown(im))

        verify = self.fakes.log(path="/auth/verify")
        self.assertEqual(verify[0]["json"], {"code": code, "email": EMAIL, "password": PASSWORD})
        self.assertEqual(h.keychain_item(), {"account_id": "acct-1", "password": PASSWORD})
        self.assertEqual(self.fakes.call("/__accounts", service="proxy"), {"acct-1": PASSWORD})

    @step
    def test_3_the_quit_button_ends_the_process_with_status_0(self):
        self.quit_with_button()

    @step
    def test_4_with_the_engine_configured_a_restart_validates_the_stored_account(self):
        # The user points the app at a local VOICEVOX engine, as the user guide says.
        cfg = self.dirs.read_config()
        cfg["tts"]["base_url"] = self.fakes.voicevox
        self.dirs.write_config(cfg)
        self.fakes.call("/__reset", {"service": "voicevox"})
        log_before = len(self.fakes.log(path="/auth/validate"))
        self.start_app()
        snap = self.wait_started()
        self.assert_composer(snap, True)
        self.assertFalse(snap.shown("auth-status"))
        validate = self.fakes.log(path="/auth/validate")[log_before:]
        self.assertEqual(len(validate), 1)
        self.assertTrue(any(k.lower() == "authorization" and v.startswith("Basic ")
                            for k, v in validate[0]["headers"]))
        self.assertEqual(self.dirs.read_config()["tts"]["base_url"], self.fakes.voicevox, "kept on save")
        self.shots.take_until("restarted-signed-in", lambda im: not h.overlay_shown(im))

    @step
    def test_5_a_typed_message_is_answered_then_spoken(self):
        # Speech arrives 7 s after the answer, and lasts 3 s: both are long enough to watch.
        self.fakes.script("voicevox", "/synthesis", h.speech_answer(3.0, delay_ms=7000))
        idle = self.shots.take_until("before-speaking", h.avatar_shown, timeout=h.START_TIMEOUT)
        recorder = h.SinkRecorder(self.artefacts / "sink-message-1.raw")
        self.send_typed("hello there")

        snap = self.wait_messages("the user bubble and the typing bubble",
                                  [("user", "hello there"), ("assistant", TEXTS["typing"])])
        self.shots.take_after_paint("typing")
        self.assertEqual(snap["text-input"].text, "", "the input is cleared")
        # The answer is there, but it is not shown before its speech.
        h.wait_until("the chat request", lambda: self.fakes.log(path="/v1/chat/completions"))
        self.assertEqual(self.page().messages()[-1], ("assistant", TEXTS["typing"]))
        # Shots from now until the sound is over: on a busy machine reading the page or taking
        # one shot can take a second, and shots taken after the reply was seen can miss it.
        burst = self.shots.burst("speaking")

        self.wait_messages("the reply", [("user", "hello there"), ("assistant", "echo: hello there")])
        streams = h.wait_until("the reply's sound stream in PulseAudio", h.sink_inputs, timeout=10, interval=0.1)
        time.sleep(3.5)
        samples = recorder.stop()
        shots = burst.stop()
        after = self.shots.take("after-speaking")

        self.assertIn("float32le", streams)
        span = h.SinkRecorder.loud_span(samples)
        self.assertIsNotNone(span, "nothing audible reached the sink")
        start, end, peak = span
        self.assertAlmostEqual(end - start, 3.0, delta=0.5)
        type(self).speech_peak = peak

        # The shots from the moment the sound reached the sink on. Painting trails the sound on a
        # busy machine (measured: the reply's text, shown before its sound starts, was painted
        # up to 2 s after the sink heard it), so the later shots count too.
        heard = [h.Image.load(path) for started, _, path in shots if recorder.at(start) <= started]
        self.assertTrue(heard, f"no screenshot was taken once the reply was heard ({len(shots)} taken)")
        self.check_mouth(idle, heard, after)

        rows = self.dirs.rows("SELECT role, content FROM messages ORDER BY rowid")
        self.assertEqual(rows, [{"role": "user", "content": "hello there"},
                                {"role": "assistant", "content": "echo: hello there"}])
        query = self.fakes.log(service="voicevox", path="/audio_query")[-1]
        self.assertEqual(query["params"], {"text": ["echo: hello there"], "speaker": ["3"]})

    def check_mouth(self, idle, speaking, after):
        """The avatar opens its mouth while the reply plays, and closes it again after."""
        rest = max(h.mouth_pixels(idle), h.mouth_pixels(after))
        open_ = max(h.mouth_pixels(im) for im in speaking)
        self.assertGreater(rest, 5, "the closed mouth is visible at rest")
        self.assertGreater(open_, 1.5 * rest + 5, f"mouth pixels while speaking {open_}, at rest {rest}")

    @step
    def test_6_the_second_message_carries_the_first_exchange(self):
        self.send_typed("and again")
        self.wait_messages("the second reply", [
            ("user", "hello there"), ("assistant", "echo: hello there"),
            ("user", "and again"), ("assistant", "echo: and again")])
        chat = self.fakes.log(path="/v1/chat/completions")
        self.assertEqual(len(chat), 2)
        self.assertEqual(chat_turns(chat[1]), [("user", "hello there"), ("assistant", "echo: hello there"),
                                               ("user", "and again")])
        self.assertEqual(chat[1]["json"]["temperature"], 0.7)
        for_docs(self.shots.take_after_paint("conversation"), "conversation")
        self.assertEqual(len(self.dirs.rows("SELECT id FROM messages")), 4)

    @step
    def test_7_settings_change_volume_opacity_always_on_top_and_voice(self):
        snap = self.page()
        self.app.click(snap["settings-btn"])
        snap = self.app.wait_page("the settings overlay", lambda s: s.shown("volume-slider"))
        self.assertEqual(snap["volume-slider"].value, 80)
        self.assertEqual(snap["opacity-slider"].value, 100)
        self.assertEqual(snap["always-on-top-btn"].name, TEXTS["on_top_off"])
        self.assertNotIn("_NET_WM_STATE_ABOVE", self.app.window_state())
        before = self.shots.take_until("settings", h.overlay_shown)
        for_docs(before, "settings")
        # Clicks on the slider tracks: a quarter of the volume, the lowest opacity.
        self.click_slider(snap["volume-slider"], 0.25)
        self.click_slider(snap["opacity-slider"], 0.0)
        self.app.click(snap["always-on-top-btn"])
        snap = self.app.wait_page("the new settings", lambda s: s["always-on-top-btn"].name == TEXTS["on_top_on"])
        self.assertAlmostEqual(snap["volume-slider"].value, 25, delta=3)
        self.assertEqual(snap["opacity-slider"].value, 40)
        h.wait_until("the window above others", lambda: "_NET_WM_STATE_ABOVE" in self.app.window_state())
        self.assertEqual(snap["voice-select"].selected_option(), "ずんだもん (3)")
        self.choose_voice(snap["voice-select"], "8")
        # At 40 % the window lets the desktop through: the card looks different.
        self.shots.take_until("settings-changed", lambda im: before.difference(im, *h.CARD_TOP) > 3.0)
        self.app.click(self.page()["settings-close"])
        self.app.wait_page("the settings overlay to close", lambda s: not s.shown("volume-slider"))

    def click_slider(self, node, fraction):
        x, y, w, hgt = node.rect
        self.app.click_at(x + 2 + int(fraction * (w - 4)), y + hgt // 2)

    def choose_voice(self, select, value):
        """Picks a voice in the select's menu with the keyboard, as a person would."""
        before = self.dirs.read_config()["tts"]["voice"]
        self.app.click(select)
        time.sleep(0.8)
        self.app.key("Down")  # 3 -> 2 -> 8 in the list's order
        self.app.key("Down")
        self.app.key("Return")
        h.wait_until("the voice saved", lambda: self.dirs.read_config()["tts"]["voice"] != before)
        self.assertEqual(self.dirs.read_config()["tts"]["voice"], value)

    @step
    def test_8_a_reply_after_the_changes_uses_the_new_voice_and_plays_quieter(self):
        self.fakes.script("voicevox", "/synthesis", h.speech_answer(1.5))
        recorder = h.SinkRecorder(self.artefacts / "sink-message-3.raw")
        self.send_typed("quietly")
        self.wait_messages("the third reply", self.page().messages()[:4] + [
            ("user", "quietly"), ("assistant", "echo: quietly")])
        time.sleep(2.5)
        span = h.SinkRecorder.loud_span(recorder.stop(), threshold=200)
        self.assertIsNotNone(span, "nothing audible reached the sink")
        ratio = span[2] / self.speech_peak
        self.assertAlmostEqual(ratio, 0.25 / 0.8, delta=0.12, msg=f"peak ratio {ratio:.2f}")
        query = self.fakes.log(service="voicevox", path="/audio_query")[-1]
        self.assertEqual(query["params"]["speaker"], ["8"])

    @step
    def test_9_after_a_restart_settings_come_back_and_a_new_session_starts_empty(self):
        self.quit_with_button()
        validate_before = len(self.fakes.log(path="/auth/validate"))
        chats_before = len(self.fakes.log(path="/v1/chat/completions"))
        self.start_app()
        snap = self.wait_started()
        self.assert_composer(snap, True)
        self.assertEqual(len(self.fakes.log(path="/auth/validate")), validate_before + 1)
        self.assertEqual(snap.messages(), [], "the log starts empty")
        h.wait_until("the window above others", lambda: "_NET_WM_STATE_ABOVE" in self.app.window_state())
        self.app.click(snap["settings-btn"])
        snap = self.app.wait_page("the settings overlay", lambda s: s.shown("volume-slider"))
        self.shots.take_after_paint("settings-after-restart")  # a 40 % card: not dark enough to tell
        self.assertAlmostEqual(snap["volume-slider"].value, 25, delta=3)
        self.assertEqual(snap["opacity-slider"].value, 40)
        self.assertEqual(snap["always-on-top-btn"].name, TEXTS["on_top_on"])
        self.assertEqual(snap["voice-select"].selected_option(), "春日部つむぎ (8)")
        self.app.click(snap["settings-close"])
        self.app.wait_page("the settings overlay to close", lambda s: not s.shown("volume-slider"))

        self.send_typed("new day")
        self.wait_messages("the reply", [("user", "new day"), ("assistant", "echo: new day")])
        chat = self.fakes.log(path="/v1/chat/completions")[chats_before:]
        self.assertEqual(chat_turns(chat[0]), [("user", "new day")], "no earlier exchange in a new session")
        sessions = self.dirs.rows("SELECT id FROM sessions ORDER BY started_at")
        self.assertEqual(len(sessions), 3)
        rows = self.dirs.rows("SELECT session_id, content FROM messages ORDER BY rowid")
        self.assertEqual(len(rows), 8)
        self.assertEqual([r["session_id"] for r in rows[-2:]], [sessions[-1]["id"]] * 2)
        self.assertEqual({r["session_id"] for r in rows[:6]}, {sessions[1]["id"]})
        self.quit_with_button()


class SignedInUser(Story):
    """A user with an account: logs in, talks through the microphone, and meets the failures."""

    name = "signed-in-user"
    account = ("acct-7", "s3cret pass")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The engine runs in its own process, so it can go down while the proxy stays up.
        cls.engine = h.Fakes(cls.artefacts, "engine")
        cls.accept_account(stored=False)
        cls.dirs.write_config(default_config(cls.engine.voicevox))

    @classmethod
    def tearDownClass(cls):
        cls.engine.stop()
        super().tearDownClass()

    def log_in(self):
        self.type_field("auth-account-id", self.account[0])
        self.type_field("auth-login-password", self.account[1])
        validations = len(self.fakes.log(path="/auth/validate"))
        self.app.click(self.page()["auth-login"])
        snap = self.app.wait_page("the overlay to close", lambda s: not s.shown("auth-status"))
        self.assert_composer(snap, True)
        validate = self.fakes.log(path="/auth/validate")[validations:]
        self.assertEqual([e["status"] for e in validate], [200])
        self.assertEqual(h.keychain_item(), {"account_id": self.account[0], "password": self.account[1]})

    @step
    def test_1_logging_in_with_an_existing_account_unlocks_the_composer(self):
        self.start_app()
        snap = self.wait_started()
        self.assertEqual(snap["auth-status"].text, TEXTS["gate_no_account"])
        self.log_in()
        self.shots.take_until("logged-in", lambda im: not h.overlay_shown(im))

    @step
    def test_2_a_spoken_message_is_recorded_transcribed_and_sent(self):
        self.fakes.configure("proxy", transcript="hello from the microphone")
        self.engine.script("voicevox", "/synthesis", h.speech_answer(1.0))
        snap = self.page()
        self.app.click(snap["mic-btn"])
        self.app.wait_page("the recording mark", lambda s: s["mic-btn"].name == "■")
        self.shots.take("recording")
        time.sleep(2.0)
        self.app.click(self.page()["mic-btn"])
        self.wait_messages("the transcript sent as a message", [
            ("user", "hello from the microphone"), ("assistant", "echo: hello from the microphone")])
        self.shots.take_after_paint("spoken-reply")
        self.assertEqual(self.page()["mic-btn"].name, "🎙")

        upload, = self.fakes.log(path="/v1/audio/transcriptions")
        self.assertTrue(any(k.lower() == "authorization" and v.startswith("Basic ") for k, v in upload["headers"]))
        parts = {p["name"]: p for p in upload["parts"]}
        self.assertEqual(set(parts), {"model", "file", "response_format"})
        self.assertEqual(parts["model"]["data"], "gpt-4o-mini-transcribe")
        self.assertEqual(parts["file"]["content_type"], "audio/mp4")  # what WebKit records
        self.assertEqual(parts["file"]["filename"], "audio.m4a")
        self.assertGreater(parts["file"]["size"], 1000, "a real recording, not an empty file")
        chat = self.fakes.log(path="/v1/chat/completions")
        self.assertEqual(chat_turns(chat[-1]), [("user", "hello from the microphone")])
        rows = self.dirs.rows("SELECT role, content FROM messages ORDER BY rowid")
        self.assertEqual([r["content"] for r in rows], ["hello from the microphone", "echo: hello from the microphone"])

    @step
    def test_3_the_push_to_talk_key_records_while_held_and_sends_on_release(self):
        # Ctrl+Alt+Space, held while another program has the keyboard, works as the mic button.
        self.fakes.configure("proxy", transcript="spoken with the key")
        shown = self.page().messages()
        uploads = len(self.fakes.log(path="/v1/audio/transcriptions"))
        other = h.OtherWindow(self.artefacts)
        try:
            self.assertTrue(other.has_focus(), "the other window has the keyboard")
            self.app.key_down("ctrl+alt+space")
            try:
                self.app.wait_page("the recording mark", lambda s: s["mic-btn"].name == "■")
                time.sleep(1.5)
            finally:
                self.app.key_up("ctrl+alt+space")
            self.wait_messages("the transcript sent as a message", shown + [
                ("user", "spoken with the key"), ("assistant", "echo: spoken with the key")])
            self.assertTrue(other.has_focus(), "the key did not take the focus")
        finally:
            other.stop()
        self.assertEqual(self.page()["mic-btn"].name, "🎙")
        upload, = self.fakes.log(path="/v1/audio/transcriptions")[uploads:]
        parts = {p["name"]: p for p in upload["parts"]}
        self.assertEqual(parts["file"]["content_type"], "audio/mp4")
        self.assertGreater(parts["file"]["size"], 1000, "a real recording, not an empty file")
        chat = self.fakes.log(path="/v1/chat/completions")
        self.assertEqual(chat_turns(chat[-1])[-1], ("user", "spoken with the key"))

    @step
    def test_4_a_daily_limit_answer_shows_the_daily_limit_message(self):
        self.fakes.script("proxy", "/v1/chat/completions", {"status": 429, "body": "Daily limit exceeded"})
        before = self.page().messages()
        self.send_typed("one more")
        snap = self.wait_messages("the daily-limit message",
                                  before + [("user", "one more"), ("assistant", TEXTS["daily_limit"])])
        self.shots.take_after_paint("daily-limit")
        self.assert_composer(snap, True)
        self.assertFalse(snap.shown("auth-status"), "no account overlay for a daily limit")

    @step
    def test_5_an_unauthorised_answer_shows_the_authentication_message_and_the_gate(self):
        self.fakes.script("proxy", "/v1/chat/completions", {"status": 401, "body": {"error": "Unauthorized"}})
        self.fakes.script("proxy", "/auth/validate", {"status": 401, "body": {"error": "Unauthorized"}})
        before = self.page().messages()
        self.send_typed("am I in")
        snap = self.app.wait_page("the account gate", lambda s: s.shown("auth-status")
                                  and s["auth-status"].text == TEXTS["gate_refused"])
        self.shots.take_until("auth-gate", h.overlay_shown)
        self.app.click(snap["auth-close"])
        snap = self.wait_messages("the authentication message",
                                  before + [("user", "am I in"), ("assistant", TEXTS["auth_error"])])
        self.assert_composer(snap, False)
        # Logging in again opens the way.
        self.app.click(snap["account-btn"])
        self.app.wait_page("the account overlay", lambda s: s.shown("auth-login"))
        self.log_in()

    @step
    def test_6_with_the_engine_down_the_reply_is_stored_and_the_error_shown(self):
        self.engine.stop()
        before = self.page().messages()
        self.send_typed("can you hear me")
        snap = self.app.wait_page("an error message", lambda s: len(s.messages()) == len(before) + 2
                                  and s.messages()[-1][1] != TEXTS["typing"])
        self.shots.take_after_paint("engine-down")
        side, text = snap.messages()[-1]
        self.assertEqual(side, "assistant")
        self.assertTrue(text.startswith(TEXTS["error_prefix"] + "Couldn't connect to server"), text)
        rows = self.dirs.rows("SELECT role, content FROM messages ORDER BY rowid")
        self.assertEqual(rows[-2:], [{"role": "user", "content": "can you hear me"},
                                     {"role": "assistant", "content": "echo: can you hear me"}])
        self.assert_composer(snap, True)

    @step
    def test_7_quit(self):
        self.quit_with_button()


class SpokenReply(Story):
    """A signed-in user's question answered in three sentences by an engine that takes VOICEVOX's
    time: the sentences are heard one after another in order, and the avatar's mouth shows the
    vowel that is heard. The app runs with its developer tools on, so that the test can read the
    avatar's expression weights through the web inspector (hoshipalDebug.mouth())."""

    name = "spoken-reply"
    voicevox_timing = "realistic"
    account = ("acct-voice", "voice pass")
    # Kana only, so that the fake engine gives each mora its real vowel.
    reply = "おはよう、きょうもいいてんきだね。こうえんにさくらがさいているよ。おひるはおにぎりをもっていこうか？"
    utterances = ["おはよう、きょうもいいてんきだね。", "こうえんにさくらがさいているよ。", "おひるはおにぎりをもっていこうか？"]
    # A reading is judged only this far inside a vowel: the audio clock moves in steps.
    edge = 0.02

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.inspector_port = h.free_port()
        cls.accept_account(stored=True)
        cls.dirs.write_config(default_config(cls.fakes.voicevox))

    @classmethod
    def app_env(cls):
        return h.inspector_env(cls.inspector_port)

    @step
    def test_1_start_signed_in(self):
        self.start_app()
        snap = self.wait_started()
        self.assert_composer(snap, True)
        self.shots.take_until("signed-in", h.avatar_shown, timeout=h.START_TIMEOUT)
        type(self).inspector = h.Inspector(self.inspector_port)
        self.assertIsNone(self.inspector.evaluate("JSON.stringify(hoshipalDebug.mouth().heard)"))

    @step
    def test_2_a_reply_in_three_sentences_is_heard_in_order_and_the_mouth_shows_its_vowels(self):
        self.fakes.script("proxy", "/v1/chat/completions", {"status": 200, "body": {
            "id": "chatcmpl-voice", "object": "chat.completion", "created": 0, "model": "m",
            "choices": [{"index": 0, "message": {"role": "assistant", "content": self.reply},
                         "finish_reason": "stop"}]}})
        recorder = h.SinkRecorder(self.artefacts / "sink-reply.raw")
        readings, errors, ended = [], [], threading.Event()
        sampler = threading.Thread(target=self.sample_mouth, args=(readings, errors, ended), daemon=True)
        sampler.start()
        self.send_typed("tell me about today")
        self.wait_messages("the reply", [("user", "tell me about today"), ("assistant", self.reply)])
        finished = ended.wait(60)
        samples = recorder.stop()
        ended.set()
        sampler.join(10)
        if errors:
            raise errors[0]
        self.assertTrue(finished, "the page never recorded the reply's end")

        # Synthesized as the page cut the reply, in order, one request per utterance.
        queries = self.fakes.log(service="voicevox", path="/audio_query")
        self.assertEqual([q["params"]["text"][0] for q in queries], self.utterances)
        synthesized = self.fakes.log(service="voicevox", path="/synthesis")
        self.assertEqual([e["status"] for e in synthesized], [200] * 3)
        timelines = [fake_services.query_timeline(e["json"]) for e in synthesized]
        (self.artefacts / "mouth-readings.json").write_text(json.dumps({"readings": readings, "timelines": timelines}))

        # Heard in order: the sound on the sink agrees with the utterances' timelines played one
        # after another in the reply's order better than in any other order. Each is placed near
        # the end of the one before, since under load the output can drop or delay a stretch of
        # sound (most often the start of the first utterance, while the output wakes up): so no
        # single utterance is required to be heard whole or exactly on time.
        track = h.heard_vowels(samples)
        voiced = [t for t, viseme in track if viseme is not None]
        self.assertTrue(voiced, "no vowel reached the sink")
        fits = {order: h.place_in_sequence(track, [timelines[i] for i in order],
                                           earliest=voiced[0] - 2.0, latest=voiced[0] + 0.5)
                for order in itertools.permutations(range(len(timelines)))}
        in_order = tuple(range(len(timelines)))
        best_other = max(agreement for order, (_, agreement) in fits.items() if order != in_order)
        heard, expected = h.vowel_runs(track), h.timeline_vowels([s for spans in timelines for s in spans])
        print(f"\n  in order the sound agrees {fits[in_order][1]:.2f} (best other order {best_other:.2f}); "
              f"the utterances start at {[round(at, 2) for at in fits[in_order][0]]} s; "
              f"vowels heard {len(heard)} of {len(expected)}", file=sys.stderr)
        # A timeline placed where it does not belong agrees by chance up to about 0.4.
        self.assertGreaterEqual(fits[in_order][1], 0.45, f"the reply was not heard as synthesized: heard {heard}")
        self.assertGreater(fits[in_order][1], best_other + 0.1, f"heard in another order: {heard}")

        self.check_mouth(readings, timelines)

    def sample_mouth(self, readings, errors, ended):
        """Reads hoshipalDebug.mouth() as often as the page answers, until the reply has ended."""
        expression = ("JSON.stringify({mouth: hoshipalDebug.mouth(),"
                      " last: hoshipalDebug.replyTimes().slice(-1)[0] ?? null})")
        try:
            while not ended.is_set():
                value = self.inspector.evaluate(expression)
                readings.append(value["mouth"])
                if value["last"] is not None and value["last"]["lastEnded"] is not None:
                    ended.set()
                time.sleep(0.02)
        except Exception as error:  # reported by the step once the sampler has stopped
            errors.append(error)
            ended.set()

    def check_mouth(self, readings, timelines):
        """The avatar's strongest vowel expression is the vowel the engine's timeline says was heard
        at the moment its last frame showed (`shown`: a busy machine draws a frame every 100 ms or
        more, and each shows the sound measured before it). Judged where that moment lies inside a
        vowel, away from its edges (the audio clock moves in steps of a few milliseconds)."""
        judged, matched, agreed, shown_vowels = 0, 0, 0, set()
        for reading in readings:
            shown, weights = reading["shown"], reading["expressions"]
            if shown is None or weights is None:
                continue
            offset = shown["position"]["offset"]
            inside = [viseme for start, length, viseme in timelines[shown["position"]["utterance"]]
                      if start + self.edge <= offset < start + length - self.edge]
            if not inside or inside[0] == "closed":
                continue
            judged += 1
            agreed += shown["viseme"] == inside[0]
            strongest = max(weights, key=weights.get)
            if weights[strongest] > 0 and strongest == inside[0]:
                matched += 1
                shown_vowels.add(strongest)
        print(f"  mouth: {matched} of {judged} readings inside a vowel show it ({len(readings)} read; the page's "
              f"timeline agreed in {agreed}), vowels shown {sorted(shown_vowels)}", file=sys.stderr)
        self.assertGreaterEqual(judged, 10, f"too few readings inside vowels ({len(readings)} read)")
        self.assertGreaterEqual(agreed / judged, 0.95, "the page's timeline differs from the engine's")
        # Room for a few misses on a busy machine (a frame whose measurement the page no longer
        # keeps is placed through the page clock, and the audio clock advances in jumps). A mouth
        # that ignores the timeline shows the vowel heard in about a quarter of them.
        self.assertGreaterEqual(matched / judged, 0.8, f"the mouth showed the vowel heard in {matched} of {judged}")
        self.assertGreaterEqual(len(shown_vowels), 3, f"vowels shown: {sorted(shown_vowels)}")

    @step
    def test_3_quit(self):
        self.inspector.close()
        self.quit_with_button()


class ClickThrough(Story):
    """Clicks on the window's transparent parts reach the window below; on the panel they do not."""

    name = "click-through"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.backdrop = None

    @classmethod
    def tearDownClass(cls):
        if cls.backdrop is not None:
            cls.backdrop.terminate()
            cls.backdrop.wait()
        super().tearDownClass()

    def window_under(self, x, y):
        """The top-level window (a window manager's frame) under screen point x, y, as X routes
        input: through input shapes."""
        out = h.run(["xdotool", "mousemove", "--sync", str(x), str(y), "getmouselocation", "--shell"])
        return int(dict(line.split("=", 1) for line in out.split() if "=" in line)["WINDOW"])

    @staticmethod
    def toplevel(wid):
        """The child of the root window that holds `wid` (its frame, under a reparenting manager)."""
        window = int(wid, 0)
        root = int(re.search(r"Root window id: (0x[0-9a-f]+)", h.run(["xwininfo", "-root", "-children"])).group(1), 16)
        while True:
            info = h.run(["xwininfo", "-children", "-id", str(window)])
            parent = int(re.search(r"Parent window id: (0x[0-9a-f]+)", info).group(1), 16)
            if parent in (root, 0):
                return window
            window = parent

    @step
    def test_1_the_transparent_parts_let_clicks_through_and_the_panel_takes_them(self):
        # A window below the app's place: ImageMagick's, the only one with its name.
        image = self.tmp / "below.png"
        h.run(["convert", "-size", "500x700", "xc:#2060c0", str(image)])
        type(self).backdrop = subprocess.Popen(
            ["display", "-geometry", f"+{h.WINDOW_X - 50}+{h.WINDOW_Y - 50}", str(image)])
        below = h.wait_until("the window below", lambda: h.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^ImageMagick"], check=False).split()[:1])[0]
        self.start_app()
        snap = self.wait_started()
        # The account card covers the window and takes every click until it is closed.
        self.assertTrue(snap.shown("auth-close"))
        corner = (h.WINDOW_X + 8, h.WINDOW_Y + 20)
        app = self.toplevel(self.app.wid)
        below = self.toplevel(below)
        self.assertEqual(self.window_under(*corner), app, "an open card takes the whole window")
        self.app.click(snap["auth-close"])
        self.app.wait_page("the card to close", lambda s: not s.shown("auth-close"))
        # The page sends its region once the card is gone; the avatar's after its first frames.
        h.wait_until("a click on the transparent corner to reach the window below",
                     lambda: self.window_under(*corner) == below)
        # (No click there: ImageMagick's window answers one with its command menu.)
        snap = self.page()
        for name in ("text-input", "settings-btn"):
            x, y = snap[name].centre
            self.assertEqual(self.window_under(x, y), app, f"#{name} at {x},{y} takes its clicks")
        # The grip of the drag handle at the top centre takes them too.
        self.assertEqual(self.window_under(h.WINDOW_X + 190, h.WINDOW_Y + 6), app)
        self.shots.take("click-through")

    @step
    def test_2_switched_off_the_window_takes_every_click(self):
        snap = self.page()
        self.app.click(snap["settings-btn"])
        snap = self.app.wait_page("the settings", lambda s: s.shown("click-through-btn"))
        self.assertEqual(snap["click-through-btn"].name, "クリックを透過: ON")
        self.app.click(snap["click-through-btn"])
        snap = self.app.wait_page("the switch off", lambda s: s["click-through-btn"].name == "クリックを透過: OFF")
        self.app.click(snap["settings-close"])
        self.app.wait_page("the settings closed", lambda s: not s.shown("click-through-btn"))
        time.sleep(1.0)
        self.assertEqual(self.window_under(h.WINDOW_X + 8, h.WINDOW_Y + 20), self.toplevel(self.app.wid))


class OnWayland(Story):
    """The app on GTK's Wayland backend, under a headless sway with a virtual pointer: it opens at
    its size, the settings say what Wayland does not allow, the drag handle moves the window and
    the chat panel does not, and a spoken reply is heard on the sound server."""

    name = "on-wayland"
    account = ("acct-wayland", "wayland pass")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if shutil.which("sway") is None:
            raise unittest.SkipTest("sway is missing (scripts/setup.sh installs it)")
        cls.accept_account(stored=True)
        cls.dirs.write_config(default_config(cls.fakes.voicevox))
        cls.sway = h.Sway(cls.artefacts)
        cls.pointer = h.VirtualPointer(cls.sway)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.pointer.stop()
        cls.sway.stop()

    @classmethod
    def app_env(cls):
        return cls.sway.client_env()

    @classmethod
    def start_app(cls):
        cls.runs += 1
        env = {"MIRUNEL_PROXY_URL": cls.proxy_url(), "HOSHIPAL_MOCK_CAPTURE": "1", **cls.app_env()}
        cls.app = h.App(OPTIONS.app, cls.dirs, env, cls.artefacts, f"hoshipal-run{cls.runs}")
        return cls.app

    def window(self):
        def shown():
            if not self.app.alive():
                raise h.Failure(f"hoshipal exited with {self.app.proc.returncode}:\n{self.app.output()}")
            return self.sway.window_rect(self.app.proc.pid)

        return h.wait_until("the window on sway", shown, timeout=h.START_TIMEOUT)

    def point(self, node):
        """Where an element's centre is on sway's layout: WebKit reports extents in the window's
        own coordinates on Wayland, where a window knows nothing of its place."""
        x, y, _, _ = self.window()
        cx, cy = node.centre
        return x + cx, y + cy

    def click_until(self, element, what, probe):
        """Clicks an element until `probe(snapshot)` holds. A click that comes before the page's new
        input region reached the compositor (the page sends it once an overlay opened or closed)
        passes through the window, and a person would click again."""
        for _ in range(3):
            self.pointer.click(*self.point(self.page()[element]))
            try:
                return self.app.wait_page(what, probe, timeout=5)
            except h.Failure:
                continue
        return self.app.wait_page(what, probe)

    def drag(self, x, y):
        """Presses at x, y of the window, moves 80, 40 in steps and lets go; answers how far the
        window went with those steps (0, 0 when it did not follow the pointer). The page asks the
        shell for the move when the press reaches it, which may take a while on a busy machine:
        small nudges first, until the window follows them (or has not for a few seconds)."""
        before = self.window()
        self.pointer.send(f"to {before[0] + x} {before[1] + y}")
        self.pointer.send("press")
        started = None
        for _ in range(20):
            self.pointer.send("by 2 1")
            time.sleep(0.2)
            if self.window() != before:
                started = self.window()
                break
        if started is not None:
            for dx, dy in ((20, 10), (30, 15), (30, 15)):
                self.pointer.send(f"by {dx} {dy}")
                time.sleep(0.2)
        self.pointer.send("release")
        time.sleep(0.3)
        after = self.window()
        if started is None:
            return after[0] - before[0], after[1] - before[1]
        return after[0] - started[0], after[1] - started[1]

    @step
    def test_1_the_window_opens_at_its_size_and_the_settings_say_what_wayland_does_not_allow(self):
        self.start_app()
        snap = self.wait_started()
        self.assert_composer(snap, True)
        self.assertEqual(self.window()[2:], (h.WINDOW_W, h.WINDOW_H))
        snap = self.click_until("settings-btn", "the settings", lambda s: s.shown("window-note"))
        self.assertEqual(snap["window-note"].text, "Waylandでは常に前面と位置の記憶は使えません。")
        self.click_until("settings-close", "the settings closed", lambda s: not s.shown("window-note"))

    @step
    def test_2_the_drag_handle_moves_the_window_and_the_chat_panel_does_not(self):
        self.assertEqual(self.drag(h.WINDOW_W // 2, 12), (80, 40), "a press on the drag handle")
        log = self.page()["chat-log"]
        x, y = self.point(log)
        window = self.window()
        self.assertEqual(self.drag(x - window[0], y - window[1]), (0, 0), "a press on the chat log")
        self.assertEqual(self.drag(h.WINDOW_W // 2 + 40, 20), (80, 40), "the handle again")

    @step
    def test_3_a_spoken_message_is_answered_and_the_reply_is_heard(self):
        self.fakes.configure("proxy", transcript="hello from wayland")
        self.fakes.script("voicevox", "/synthesis", h.speech_answer(2.0))
        recorder = h.SinkRecorder(self.artefacts / "sink-wayland.raw")
        self.click_until("mic-btn", "the recording mark", lambda s: s["mic-btn"].name == "■")
        time.sleep(1.5)
        self.click_until("mic-btn", "the recording's end", lambda s: s["mic-btn"].name != "■")
        self.wait_messages("the reply", [("user", "hello from wayland"), ("assistant", "echo: hello from wayland")])
        streams = h.wait_until("the reply's sound stream in PulseAudio", h.sink_inputs, timeout=10, interval=0.1)
        time.sleep(3.0)
        samples = recorder.stop()
        self.assertIn("float32le", streams)
        span = h.SinkRecorder.loud_span(samples)
        self.assertIsNotNone(span, "nothing audible reached the sink")
        start, end, _peak = span
        self.assertAlmostEqual(end - start, 2.0, delta=0.5)

    @step
    def test_4_the_quit_button_ends_the_process_with_status_0(self):
        # The settings are taller than the window here (the notes of what Wayland does not allow),
        # and the quit button stays in view at the card's foot.
        within = lambda s: s.shown("close-btn") and s["close-btn"].rect[1] + s["close-btn"].rect[3] <= h.WINDOW_H
        snap = self.click_until("settings-btn", "the settings with the quit button in view", within)
        self.pointer.click(*self.point(snap["close-btn"]))
        self.assertEqual(self.app.wait_exit(30), 0, self.app.output()[-2000:])
        self.app.log.close()
        type(self).app = None


class RealService(Story):
    """A new user on the real hoshipal-service: signs up with the mailed code, talks, and
    meets the daily limit. Only the model service (the fakes' proxy, as the upstream) and
    VOICEVOX are stand-ins."""

    name = "real-service"
    daily_limit = 2

    @classmethod
    def setUpClass(cls):
        if not OPTIONS.service:
            raise unittest.SkipTest("no --service given")
        super().setUpClass()
        sys.path.insert(0, str(h.ROOT / "tests" / "service"))
        import service_harness  # noqa: E402

        cls.upstream = service_harness.Upstream({"proxy": cls.fakes.proxy, "control": cls.fakes.control})
        cls.service = service_harness.Service(cls.tmp / "service", cls.upstream, program=OPTIONS.service,
                                              args=("--daily-limit", str(cls.daily_limit)))
        cls.dirs.write_config(default_config(cls.fakes.voicevox))

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "service", None) is not None:
            (cls.artefacts / "service.log").write_text("\n".join(cls.service.log()) + "\n")
            cls.service.stop()
        super().tearDownClass()

    @classmethod
    def proxy_url(cls):
        return cls.service.url

    @step
    def test_1_sign_up_with_the_code_the_service_mailed(self):
        self.start_app()
        snap = self.wait_started()
        self.assertEqual(snap["auth-status"].text, TEXTS["gate_no_account"])
        self.type_field("auth-email", EMAIL)
        self.app.click(self.page()["auth-send-code"])
        self.app.wait_page("the code-sent notice", lambda s: s["auth-status"].text == TEXTS["code_sent"])
        code = self.service.code_for(EMAIL)
        self.type_field("auth-code", code)
        self.type_field("auth-password", PASSWORD)
        self.app.click(self.page()["auth-verify"])
        snap = self.app.wait_page("the overlay to close", lambda s: not s.shown("auth-status"))
        self.assert_composer(snap, True)
        self.shots.take_until("signed-up", lambda im: not h.overlay_shown(im))
        stored = h.keychain_item()
        (account_id,), = self.service.rows("SELECT id FROM accounts")
        self.assertEqual(stored, {"account_id": account_id, "password": PASSWORD})

    @step
    def test_2_messages_are_answered_through_the_service_until_the_daily_limit(self):
        expected = []
        for i in range(self.daily_limit):
            self.send_typed(f"message {i}")
            expected += [("user", f"message {i}"), ("assistant", f"echo: message {i}")]
            self.wait_messages(f"reply {i}", expected)
        chats = self.upstream.log("/v1/chat/completions")
        self.assertEqual([c["json"]["model"] for c in chats], ["operator-chat"] * self.daily_limit)
        self.assertTrue(all(dict((k.lower(), v) for k, v in c["headers"])["authorization"].startswith("Bearer ")
                            for c in chats))
        self.assertNotIn(PASSWORD, json.dumps(chats))

        self.send_typed("one more")
        snap = self.wait_messages("the daily-limit message",
                                  expected + [("user", "one more"), ("assistant", TEXTS["daily_limit"])])
        self.shots.take_after_paint("daily-limit")
        self.assert_composer(snap, True)
        self.assertFalse(snap.shown("auth-status"), "no account overlay for a daily limit")
        self.assertEqual(len(self.upstream.log("/v1/chat/completions")), self.daily_limit)

    @step
    def test_3_quit(self):
        self.quit_with_button()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--app", required=True, help="the hoshipal binary")
    parser.add_argument("--service", help="hoshipal-service, for the RealService scenario")
    parser.add_argument("--artefacts", default=str(h.ROOT / "build" / "e2e-artifacts"),
                        help="where screenshots and logs go")
    parser.add_argument("--docs-images", help="also write the user guide's screenshots (first-start, "
                        "conversation, settings) into this folder, e.g. docs/images (NewUser takes them)")
    parser.add_argument("tests", nargs="*", help="scenario classes or steps (unittest names)")
    args = parser.parse_args()
    OPTIONS.app = str(Path(args.app).resolve())
    OPTIONS.artefacts = args.artefacts
    OPTIONS.service = str(Path(args.service).resolve()) if args.service else None
    OPTIONS.docs_images = str(Path(args.docs_images).resolve()) if args.docs_images else None
    if not Path(OPTIONS.app).exists():
        print(f"e2e: no app at {OPTIONS.app}", file=sys.stderr)
        return 1
    # The suite replaces the keychain item and starts windows: only ever in the private
    # session of scripts/test-env.sh, never in the user's own desktop and keyring.
    if not h.in_test_env():
        print("e2e: skipped, run the suite through scripts/test-env.sh (private display, keyring, sound)",
              file=sys.stderr)
        return 77
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("e2e: scripts/test-env.sh gave no display or session bus", file=sys.stderr)
        return 1
    Path(OPTIONS.artefacts).mkdir(parents=True, exist_ok=True)
    loader = unittest.TestLoader()
    module = sys.modules[__name__]
    suite = loader.loadTestsFromNames(args.tests, module) if args.tests else loader.loadTestsFromModule(module)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
