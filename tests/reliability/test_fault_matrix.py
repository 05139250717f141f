"""The fault matrix: every network command against a peer that fails in every way a
peer can fail, through one running `hoshipal-cli serve`.

Each row checks the error text's class, that nothing was stored beyond what the
command stores on failure (the chat turn keeps the user's message; nothing else
writes), that the stored account is untouched, and that the process still answers.
A reply that never ends holds only its own command: others keep answering.
"""

import base64
import json
import re
import time
import unittest

from reliability import (DEFAULT_CONFIG, Home, RawPeer, Serve, clear_keychain_item, closed_port_url, config, cut_body,
                         error, keychain_item, message_rows, ok, reply, require_cli, require_secret_service,
                         reset_mid_body, silent, stall_mid_body, trickle)

PRIOR = {"account_id": "prior-account", "password": "prior-secret"}
PRIOR_TEXT = json.dumps(PRIOR, separators=(",", ":"))
BIG = "あ" * 400_000  # 1.2 MB of three-byte characters
AUDIO = base64.b64encode(b"\x1aE\xdf\xa3 recorded audio").decode()
WAV = b"RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x40\x1f\x00\x00\x80\x3e\x00\x00\x02\x00\x10\x00" \
      b"data\x00\x00\x00\x00"

# command -> (arguments, the path its peer call goes to, a 2xx body of the wrong JSON types)
COMMANDS = {
    "send_text_message": ({"text": "fault row"}, "/v1/chat/completions",
                          {"choices": [{"message": {"role": "assistant", "content": 5}}]}),
    "generate_tts_audio": ({"text": "こんにちは"}, "/audio_query", ["a", "list", "not", "a", "query"]),
    "generate_tts_speech": ({"text": "こんにちは"}, "/audio_query", ["a", "list", "not", "a", "query"]),
    "transcribe_audio": ({"req": {"audio_base64": AUDIO, "mime_type": "audio/webm"}}, "/v1/audio/transcriptions",
                         {"text": ["not", "text"]}),
    "proxy_auth_request": ({"email": "a@example.com"}, "/auth/request", {"ok": "yes"}),
    "proxy_auth_verify_and_store": ({"email": "a@example.com", "code": "123456", "password": "new-secret"},
                                    "/auth/verify", {"ok": "yes", "accountId": 7}),
    "proxy_login_with_validation": ({"accountId": "new-account", "password": "new-secret"}, "/auth/validate",
                                    {"ok": 1, "accountId": None}),
    "proxy_validate_stored": ({}, "/auth/validate", {"ok": "true", "accountId": "prior-account"}),
}

SPEECH = ("generate_tts_audio", "generate_tts_speech")

# The classes of error text. Transport failures carry the HTTP client's text, which
# names the failure (never a decoding problem).
TRANSPORT = r"http error: (?!error decoding)\S.*"
DECODE = r"http error: error decoding response body: \S.*"
CUT_BODY = re.escape("http status 500: " + "あ" * 1200)


def expected(command, fault):
    """('error', regex) or ('ok', value) for one row."""
    if command == "proxy_validate_stored":
        return ("ok", False)  # any failure of the validation call is a plain false
    if command in SPEECH:
        # Speech answers the HTTP client's own text and its own prefixes.
        audio = {"audio_base64": base64.b64encode(WAV).decode(), "mime_type": "audio/wav"}
        if command == "generate_tts_speech":
            audio["visemes"] = None  # a query of another shape has no mouth timeline
        return {
            "refused": ("error", r"Couldn't connect to server\b.*"),
            "reset": ("error", r"(?!voicevox|error decoding)\S.*"),
            "big_5xx": ("error", re.escape("voicevox audio_query failed: 500 Internal Server Error " + "あ" * 1200)),
            "invalid_json": ("error", r"error decoding response body: \S.*"),
            # The engine's query is passed on as it came, whatever its shape.
            "wrong_types": ("ok", audio),
            "empty_2xx": ("error", r"error decoding response body: \S.*"),
        }[fault]
    row = {
        "refused": ("error", r"http error: Couldn't connect to server\b.*"),
        "reset": ("error", TRANSPORT),
        "big_5xx": ("error", CUT_BODY),
        "invalid_json": ("error", DECODE),
        "wrong_types": ("error", DECODE),
        "empty_2xx": ("error", DECODE),
    }[fault]
    # Replies that are never read as JSON; a code request does not read its 2xx body at
    # all, so one that breaks off after the head is a success too.
    if command == "proxy_auth_request" and fault in ("reset", "invalid_json", "wrong_types", "empty_2xx"):
        return ("ok", None)
    if command == "transcribe_audio" and fault in ("invalid_json", "wrong_types", "empty_2xx"):
        body = {"invalid_json": "{not json", "wrong_types": json.dumps(COMMANDS[command][2]), "empty_2xx": ""}
        return ("ok", body[fault])
    return row


def fault_answers(command, fault):
    wrong = json.dumps(COMMANDS[command][2]).encode()
    return {
        "reset": reset_mid_body(),
        "big_5xx": reply(500, BIG.encode(), "text/plain; charset=utf-8"),
        "invalid_json": reply(200, b"{not json"),
        "wrong_types": reply(200, wrong),
        "empty_2xx": reply(200, b""),
    }[fault]


class FaultMatrix(unittest.TestCase):
    maxDiff = 2000

    @classmethod
    def setUpClass(cls):
        require_cli(cls)
        cls.home = Home()
        cls.peer = RawPeer()
        try:
            require_secret_service(cls.home)
            cls.home.write_config(config(proxy=cls.peer.url, voicevox=cls.peer.url))
            cls.serve = Serve(cls.home)
            ok(cls.serve.call("get_config"))
        except BaseException:
            cls.peer.close()
            cls.home.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.peer.release()
        status = cls.serve.close()
        stderr = cls.serve.stderr()
        cls.peer.close()
        clear_keychain_item()
        cls.home.cleanup()
        assert status == 0, f"hoshipal-cli serve ended with {status}"
        assert stderr == "", f"hoshipal-cli serve wrote to stderr: {stderr}"

    def point_at(self, base):
        ok(self.serve.call("save_config", {"cfg": config(proxy=base, voicevox=base)}))

    def prepare_row(self):
        self.peer.clear()
        ok(self.serve.call("proxy_set_credentials", {"accountId": PRIOR["account_id"], "password": PRIOR["password"]}))
        self.assertEqual(keychain_item(), PRIOR_TEXT)
        return len(message_rows(self.home.db_file)), self.home.config_file.read_bytes()

    def check_afterwards(self, command, args, rows_before, config_before, base):
        """What may have changed, and that the process still answers."""
        rows = message_rows(self.home.db_file)
        if command == "send_text_message":
            # The chat turn stores the user's message before it asks; the answer never came.
            self.assertEqual(len(rows), rows_before + 1)
            self.assertEqual(rows[-1][1:], ("user", args["text"]))
        else:
            self.assertEqual(len(rows), rows_before)
        self.assertEqual(keychain_item(), PRIOR_TEXT, "the stored account must stay as it was")
        self.assertEqual(self.home.config_file.read_bytes(), config_before)
        self.assertTrue(self.serve.alive())
        self.assertEqual(ok(self.serve.call("get_config"))["openai"]["base_url"], base)

    def check_answer(self, command, answer, want, base):
        kind, value = want
        if kind == "ok":
            self.assertEqual(ok(answer), value)
            return
        text = error(answer)
        if command == "send_text_message":
            suffix = f" (provider=open_ai, base_url={base})"
            self.assertTrue(text.endswith(suffix), text[:300])
            text = text[: -len(suffix)]
        self.assertRegex(text[:5000], "^" + value + "$")
        self.assertNotIn("\n", text.strip("\n"))  # one line of text

    def test_every_network_command_meets_every_peer_fault_with_its_error_class(self):
        faults = ["refused", "reset", "big_5xx", "invalid_json", "wrong_types", "empty_2xx"]
        for command, (args, path, _) in COMMANDS.items():
            for fault in faults:
                with self.subTest(command=command, fault=fault):
                    rows_before, _ = self.prepare_row()
                    base = closed_port_url() if fault == "refused" else self.peer.url
                    self.point_at(base)
                    config_before = self.home.config_file.read_bytes()
                    if fault != "refused":
                        self.peer.script(path, fault_answers(command, fault))
                        self.peer.script("/synthesis", reply(200, WAV, "audio/wav"))
                    answer = self.serve.call(command, args)
                    self.check_answer(command, answer, expected(command, fault), base)
                    if fault != "refused":
                        # Exactly one request reached the failing path: nothing is retried.
                        self.assertEqual(len(self.peer.requests(path)), 1)
                    if command in SPEECH and fault == "wrong_types":
                        self.assertEqual(self.peer.requests("/synthesis")[0]["body"], fault_answers(command, fault)["body"])
                    self.check_afterwards(command, args, rows_before, config_before, base)
        self.point_at(self.peer.url)

    def test_voicevox_error_bodies_are_cut_to_1200_characters_like_every_other_peer_error(self):
        # A 1 MB error page from the engine must not become a 1 MB error text.
        self.prepare_row()
        self.point_at(self.peer.url)
        self.peer.script("/audio_query", reply(500, BIG.encode(), "text/plain; charset=utf-8"))
        text = error(self.serve.call("generate_tts_audio", {"text": "x"}))
        self.assertEqual(text, "voicevox audio_query failed: 500 Internal Server Error " + "あ" * 1200)

    def test_a_reply_that_never_ends_holds_only_its_own_command(self):
        self.point_at(self.peer.url)
        for command, (args, path, _) in COMMANDS.items():
            with self.subTest(command=command):
                rows_before, config_before = self.prepare_row()
                # The stalled answer first; the second request to the same path is answered.
                # A code request is done once its 2xx head is in, so its peer says nothing at all.
                hang = silent() if path == "/auth/request" else stall_mid_body()
                self.peer.script(path, hang, reply(200, b"{}"))
                if path != "/auth/request":
                    self.peer.script("/auth/request", reply(200, b"{}"))
                hung = self.serve.send(command, args)
                self.peer.wait_stalled()

                # Meanwhile the other commands answer: local ones and another network call.
                self.assertEqual(ok(self.serve.call("get_config"))["openai"]["base_url"], self.peer.url)
                self.assertEqual(ok(self.serve.call("proxy_get_account_status")),
                                 {"has_credentials": True, "account_id": PRIOR["account_id"]})
                self.assertIsNone(ok(self.serve.call("proxy_auth_request", {"email": "other@example.com"})))
                self.assertFalse(self.serve.answered(hung), "the stalled command cannot have an answer yet")

                # Once the peer gives up, the stalled command answers like a cut reply.
                self.peer.release()
                answer = self.serve.answer(hung)
                if command == "proxy_validate_stored":
                    self.assertIs(ok(answer), False)
                elif command in SPEECH:
                    self.assertRegex(error(answer), r"^(?!voicevox|error decoding)\S")
                else:
                    text = error(answer)
                    if command == "send_text_message":
                        text = text[: text.rindex(" (provider=open_ai")]
                    self.assertRegex(text, "^" + TRANSPORT + "$")
                self.check_afterwards(command, args, rows_before, config_before, self.peer.url)

    def test_a_refusal_whose_body_is_cut_short_keeps_its_status_and_what_came(self):
        # The page tells a lost account and a spent daily limit only by the status in the text.
        self.point_at(self.peer.url)
        phrases = {401: "Unauthorized", 429: "Too Many Requests"}
        for command, (args, path, _) in COMMANDS.items():
            for status in (401, 429):
                with self.subTest(command=command, status=status):
                    rows_before, config_before = self.prepare_row()
                    self.peer.script(path, cut_body(status, 100, b"Daily limit"))
                    answer = self.serve.call(command, args)
                    if command == "proxy_validate_stored":
                        self.assertIs(ok(answer), False)
                    elif command in SPEECH:
                        self.assertEqual(error(answer),
                                         f"voicevox audio_query failed: {status} {phrases[status]} Daily limit")
                    else:
                        text = error(answer)
                        if command == "send_text_message":
                            text = text[: text.rindex(" (provider=open_ai")]
                        self.assertEqual(text, f"http status {status}: Daily limit")
                    self.check_afterwards(command, args, rows_before, config_before, self.peer.url)

    def test_a_code_request_accepted_with_a_cut_body_is_a_success(self):
        # The reply to "/auth/request" is not read: its status is the whole answer.
        self.prepare_row()
        self.point_at(self.peer.url)
        self.peer.script("/auth/request", cut_body(200, 100, b'{"ok": tr'))
        self.assertIsNone(ok(self.serve.call("proxy_auth_request", {"email": "a@example.com"})))

    def test_engine_errors_name_every_registered_status_with_its_reason_phrase(self):
        self.prepare_row()
        self.point_at(self.peer.url)
        phrases = {303: "See Other", 411: "Length Required", 412: "Precondition Failed", 414: "URI Too Long",
                   416: "Range Not Satisfiable", 418: "I'm a teapot", 421: "Misdirected Request", 423: "Locked",
                   425: "Too Early", 426: "Upgrade Required", 428: "Precondition Required",
                   431: "Request Header Fields Too Large", 451: "Unavailable For Legal Reasons",
                   505: "HTTP Version Not Supported", 507: "Insufficient Storage",
                   511: "Network Authentication Required", 599: "<unknown status code>"}
        for status, phrase in phrases.items():
            with self.subTest(status=status):
                self.peer.script("/audio_query", reply(status, b"engine says no", "text/plain"))
                self.assertEqual(error(self.serve.call("generate_tts_audio", {"text": "x"})),
                                 f"voicevox audio_query failed: {status} {phrase} engine says no")


class StalledPeers(unittest.TestCase):
    """Peers that accept and then never answer, or answer slowly. The time-outs are made
    short for the test through the environment (README: the HTTP time-outs)."""

    STALL = 2  # seconds without a byte before a transfer fails
    CONNECT = 1  # seconds to connect (TCP and TLS)

    def setUp(self):
        require_cli(self)
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.peer = RawPeer()
        self.addCleanup(self.peer.close)

    def serve(self, proxy, voicevox, grok, stall=STALL, connect=CONNECT):
        self.home.write_config(config(proxy=proxy, voicevox=voicevox, provider="grok",
                                      grok={"api_key": "xai-test", "base_url": grok}))
        serve = Serve(self.home, env=self.home.env(HOSHIPAL_HTTP_STALL_TIMEOUT=stall,
                                                   HOSHIPAL_HTTP_CONNECT_TIMEOUT=connect))
        self.addCleanup(serve.kill)
        return serve

    def timed(self, serve, command, args):
        start = time.monotonic()
        answer = serve.call(command, args, timeout=30)
        return answer, time.monotonic() - start

    def test_a_peer_that_never_answers_fails_the_command_once_the_transfer_stalls(self):
        self.peer.default = silent()
        serve = self.serve(self.peer.url, self.peer.url, self.peer.url)
        for command, args in {"proxy_auth_request": {"email": "a@example.com"},
                              "generate_tts_audio": {"text": "x"},
                              "send_text_message": {"text": "hello"}}.items():
            with self.subTest(command=command):
                answer, took = self.timed(serve, command, args)
                self.assertIn("Operation too slow", error(answer))
                self.assertLess(took, self.STALL + 10)
        self.peer.release()

    def test_a_peer_that_accepts_and_never_completes_the_handshake_fails_the_connection(self):
        https = self.peer.url.replace("http://", "https://")
        serve = self.serve(https, https, https, stall=600)
        for command, args in {"proxy_auth_request": {"email": "a@example.com"},
                              "generate_tts_audio": {"text": "x"},
                              "send_text_message": {"text": "hello"}}.items():
            with self.subTest(command=command):
                answer, took = self.timed(serve, command, args)
                self.assertRegex(error(answer), r"[Tt]imed? ?out")
                self.assertLess(took, self.CONNECT + 10)

    def test_a_slow_reply_that_keeps_coming_is_not_cut_off(self):
        body = json.dumps({"choices": [{"message": {"role": "assistant", "content": "ゆっくり"}}]}).encode()
        # Longer in total than the stall time-out, but never silent that long.
        self.peer.script("/v1/chat/completions", trickle(body, (self.STALL * 2.5) / len(body)))
        serve = self.serve(self.peer.url, self.peer.url, self.peer.url)
        answer, took = self.timed(serve, "send_text_message", {"text": "hello"})
        self.assertEqual(ok(answer), {"assistant_text": "ゆっくり"})
        self.assertGreater(took, self.STALL)


if __name__ == "__main__":
    unittest.main()
