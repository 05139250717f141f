"""Security properties of the core as hoshipal-cli runs it: the configuration file is
its owner's alone, no password or API key leaves the keychain and config.json,
speech text is never read as a program option, and https peers must present a
certificate the system trusts.
"""

import base64
import json
import os
import re
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
from pathlib import Path

from reliability import (ANSWER_TIMEOUT, Home, RawPeer, Serve, clear_keychain_item, config, error, keychain_item, ok,
                         reply, require_cli, require_secret_service, inside_test_env, silent)

ROOT = Path(__file__).resolve().parents[2]
FAKES = ROOT / "tests" / "fakes" / "fake_services.py"


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class ConfigFilePermissions(unittest.TestCase):
    def setUp(self):
        require_cli(self)
        self.home = Home()

    def tearDown(self):
        self.home.cleanup()

    def test_the_config_file_is_readable_by_its_owner_only_after_create_and_after_save(self):
        open_umask = lambda: os.umask(0)  # noqa: E731 - the loosest umask a user can have
        # Created at the first start.
        status, _, err = self.home.invoke("get_config", preexec_fn=open_umask)
        self.assertEqual(status, 0, err)
        self.assertEqual(mode(self.home.config_file), 0o600)

        # A file someone loosened is tightened when the start rewrites it.
        os.chmod(self.home.config_file, 0o644)
        status, _, err = self.home.invoke("get_config", preexec_fn=open_umask)
        self.assertEqual(status, 0, err)
        self.assertEqual(mode(self.home.config_file), 0o600)

        # Saved while running.
        serve = Serve(self.home, preexec_fn=open_umask)
        try:
            os.chmod(self.home.config_file, 0o666)
            self.assertIsNone(ok(serve.call("save_config", {"cfg": config(grok={"api_key": "xai-secret"})})))
            self.assertEqual(mode(self.home.config_file), 0o600)
        finally:
            self.assertEqual(serve.close(), 0)
        # And nothing else in the directory holds the record.
        self.assertEqual([p.name for p in self.home.config_dir.iterdir()], ["config.json"])


class Fakes:
    """tests/fakes/fake_services.py on loopback: a proxy service and a VOICEVOX engine."""

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, str(FAKES)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        ready = json.loads(self.process.stdout.readline())
        self.proxy, self.voicevox, self.control = ready["proxy"], ready["voicevox"], ready["control"]

    def get(self, path):
        with urllib.request.urlopen(self.control + path, timeout=30) as r:
            return json.loads(r.read())

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class SecretsStayInTheirPlace(unittest.TestCase):
    PASSWORD = "pw-7f3a9c-パスワード"
    WRONG_PASSWORD = "pw-wrong-4d1e0b"
    OPENAI_KEY = "sk-openai-51d2e8c0"
    GROK_KEY = "xai-grok-93b7c1f4"

    def setUp(self):
        require_cli(self)
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        require_secret_service(self.home)
        clear_keychain_item()
        self.addCleanup(clear_keychain_item)
        self.fakes = Fakes()
        self.addCleanup(self.fakes.close)

    def secrets(self, account_id):
        basic = base64.b64encode(f"{account_id}:{self.PASSWORD}".encode()).decode()
        wrong = base64.b64encode(f"{account_id}:{self.WRONG_PASSWORD}".encode()).decode()
        return [self.PASSWORD, self.WRONG_PASSWORD, self.OPENAI_KEY, self.GROK_KEY, basic, wrong,
                base64.b64encode(self.PASSWORD.encode()).decode()]

    def test_no_password_or_api_key_appears_in_any_output_or_file_but_the_keychain_and_config(self):
        cfg = config(proxy=self.fakes.proxy, voicevox=self.fakes.voicevox, openai={"api_key": self.OPENAI_KEY},
                     grok={"api_key": self.GROK_KEY})
        outputs = []
        serve = Serve(self.home)
        try:
            self.assertIsNone(ok(serve.call("save_config", {"cfg": cfg})))
            # Sign-up, validation and login.
            email = "someone@example.com"
            self.assertIsNone(ok(serve.call("proxy_auth_request", {"email": email})))
            code = self.fakes.get("/__codes?service=proxy")[email]
            account = ok(serve.call("proxy_auth_verify_and_store",
                                    {"email": email, "code": code, "password": self.PASSWORD}))
            self.assertIs(ok(serve.call("proxy_validate_stored")), True)
            self.assertIsNone(ok(serve.call("proxy_login_with_validation",
                                            {"accountId": account, "password": self.PASSWORD})))
            # A refused login: its error text must not carry what was typed.
            refused = error(serve.call("proxy_login_with_validation",
                                       {"accountId": account, "password": self.WRONG_PASSWORD}))
            self.assertTrue(refused.startswith("http status 401"), refused)
            # A chat, a transcription and speech.
            self.assertEqual(ok(serve.call("send_text_message", {"text": "hello"})), {"assistant_text": "echo: hello"})
            audio = base64.b64encode("音声".encode()).decode()
            self.assertEqual(ok(serve.call("transcribe_audio", {"req": {"audio_base64": audio,
                                                                         "mime_type": "audio/webm"}})), "音声")
            self.assertEqual(ok(serve.call("generate_tts_audio", {"text": "hello"}))["mime_type"], "audio/wav")
            # The other provider, which the fake proxy refuses: the key stays out of the text.
            grok = dict(cfg, provider="grok", grok=dict(cfg["grok"], base_url=self.fakes.proxy))
            self.assertIsNone(ok(serve.call("save_config", {"cfg": grok})))
            self.assertTrue(error(serve.call("send_text_message", {"text": "hi"})).startswith("http status 401"))
            self.assertIsNone(ok(serve.call("save_config", {"cfg": cfg})))
        finally:
            self.assertEqual(serve.close(), 0)
        outputs += serve.lines + [serve.stderr()]
        for command in ("proxy_get_account_status", "proxy_validate_stored"):
            status, out, err = self.home.invoke(command)
            self.assertEqual(status, 0, err)
            outputs += [out, err]

        # The keychain holds the account; the requests carried it as they must.
        self.assertEqual(json.loads(keychain_item()), {"account_id": account, "password": self.PASSWORD})
        secrets = self.secrets(account)
        for text in outputs:
            for secret in secrets:
                self.assertNotIn(secret, text)

        # No file under the home holds a secret, except config.json its API keys.
        checked = 0
        for path in self.home.home.rglob("*"):
            if not path.is_file():
                continue
            data = path.read_bytes()
            checked += 1
            allowed = {self.OPENAI_KEY, self.GROK_KEY} if path == self.home.config_file else set()
            for secret in secrets:
                if secret not in allowed:
                    self.assertNotIn(secret.encode(), data, f"{secret!r} found in {path}")
        self.assertGreaterEqual(checked, 2, "the configuration and the database were checked")
        self.assertIn(self.GROK_KEY.encode(), self.home.config_file.read_bytes())


class SpeechTextIsNeverAnOption(unittest.TestCase):
    """Local speech (espeak-ng and sox on Linux) gets the text on its standard input."""

    TEXTS = ["-w {marker}", "--version", "-", "--stdout", "-f /etc/hostname", "--"]

    def setUp(self):
        require_cli(self)
        self.real = shutil.which("espeak-ng")
        if self.real is None or shutil.which("sox") is None:
            if inside_test_env():
                self.fail("espeak-ng and sox are missing (scripts/setup.sh installs them)")
            self.skipTest("espeak-ng or sox is not installed")
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        # A wrapper in front of the real program records what it was given.
        self.bin = self.home.root / "bin"
        self.log = self.home.root / "speech-log"
        self.bin.mkdir()
        self.log.mkdir()
        wrapper = self.bin / "espeak-ng"
        wrapper.write_text(f"""#!/bin/sh
entry="{self.log}/$(date +%s%N)-$$"
printf '%s\\0' "$@" > "$entry.argv"
cat > "$entry.stdin"
exec {self.real} "$@" < "$entry.stdin"
""")
        wrapper.chmod(0o755)
        self.home.write_config(config(tts={"engine": "local", "voice": "en", "rate": 180}))
        self.env = self.home.env(PATH=f"{self.bin}:{os.environ.get('PATH', '')}")

    def calls(self):
        """[(argv, stdin)] of every espeak-ng run so far."""
        out = []
        for argv in sorted(self.log.glob("*.argv")):
            stdin = argv.with_suffix(".stdin")
            out.append((argv.read_bytes().split(b"\0")[:-1], stdin.read_bytes() if stdin.exists() else b""))
        return out

    def test_generated_speech_reads_dash_texts_as_words(self):
        for template in self.TEXTS:
            with self.subTest(template):
                marker = self.home.root / f"marker-{len(self.calls())}.wav"
                text = template.format(marker=marker)
                before = len(self.calls())
                status, out, err = self.home.invoke("generate_tts_audio", {"text": text}, env=self.env)
                self.assertEqual(status, 0, err)
                audio = base64.b64decode(json.loads(out)["audio_base64"])
                self.assertEqual((audio[:4], audio[8:12]), (b"RIFF", b"WAVE"))
                if any(c.isalnum() for c in text):  # a lone dash is punctuation, spoken as silence
                    self.assertGreater(len(audio), 1000, "something was spoken")
                self.assertFalse(marker.exists(), "the text was obeyed as -w")
                calls = self.calls()[before:]
                self.assertEqual(len(calls), 1)
                argv, stdin = calls[0]
                self.assertNotIn(text.encode(), argv)
                self.assertEqual(stdin, text.encode())

    def test_spoken_text_reads_dash_texts_as_words(self):
        serve = Serve(self.home, env=self.env)
        try:
            marker = self.home.root / "spoken-marker.wav"
            text = f"-w {marker}"
            self.assertIsNone(ok(serve.call("speak_text", {"text": text})))
            deadline = time.monotonic() + ANSWER_TIMEOUT
            while not any(stdin == text.encode() for _, stdin in self.calls()) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertIsNone(ok(serve.call("stop_speaking")))
        finally:
            self.assertEqual(serve.close(), 0)
        (argv, stdin), = self.calls()
        self.assertNotIn(text.encode(), argv)
        self.assertEqual(stdin, text.encode())
        self.assertFalse(marker.exists())


class SelfSignedPeers(unittest.TestCase):
    """An https base URL must present a certificate the system trusts."""

    def setUp(self):
        require_cli(self)
        if shutil.which("openssl") is None:
            self.skipTest("openssl is not installed")
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        require_secret_service(self.home)
        cert, key = self.home.root / "cert.pem", self.home.root / "key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                        str(cert), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True, timeout=60)
        self.cert = cert
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"https://127.0.0.1:{self.listener.getsockname()[1]}"
        self.handshakes = []  # (completed, first bytes after it)
        threading.Thread(target=self.serve, daemon=True).start()
        self.addCleanup(self.listener.close)
        clear_keychain_item()
        self.addCleanup(clear_keychain_item)

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            try:
                with self.context.wrap_socket(conn, server_side=True) as tls:
                    tls.settimeout(10)
                    request = tls.recv(65536)
                    tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 41\r\nConnection: close\r\n\r\n"
                                b'{"ok":true,"accountId":"acct-1","x":null}')
                    self.handshakes.append((True, request))
            except (OSError, ssl.SSLError):
                self.handshakes.append((False, b""))

    def test_a_self_signed_loopback_server_is_refused_by_every_https_call(self):
        # The server itself works for a client that trusts its certificate.
        trusting = ssl.create_default_context(cafile=str(self.cert))
        with urllib.request.urlopen(urllib.request.Request(self.url + "/auth/validate", method="POST"),
                                    context=trusting, timeout=30) as r:
            self.assertEqual(r.status, 200)
        self.handshakes.clear()

        self.home.write_config(config(proxy=self.url, voicevox=self.url))
        serve = Serve(self.home)
        try:
            ok(serve.call("proxy_set_credentials", {"accountId": "acct-1", "password": "pw"}))
            certificate = r"^http error: \S.*certificate.*"
            self.assertRegex(error(serve.call("proxy_auth_request", {"email": "a@example.com"})), certificate)
            self.assertRegex(error(serve.call("proxy_auth_verify_and_store",
                                              {"email": "a@example.com", "code": "1", "password": "pw2"})), certificate)
            self.assertRegex(error(serve.call("proxy_login_with_validation",
                                              {"accountId": "acct-2", "password": "pw2"})), certificate)
            self.assertIs(ok(serve.call("proxy_validate_stored")), False)
            chat = error(serve.call("send_text_message", {"text": "hi"}))
            self.assertRegex(chat, certificate + re.escape(f" (provider=open_ai, base_url={self.url})") + "$")
            audio = base64.b64encode(b"audio").decode()
            self.assertRegex(error(serve.call("transcribe_audio", {"req": {"audio_base64": audio,
                                                                            "mime_type": "audio/webm"}})), certificate)
            self.assertRegex(error(serve.call("generate_tts_audio", {"text": "hi"})), r"^\S.*certificate.*")
        finally:
            self.assertEqual(serve.close(), 0)
        # Every connection ended in the handshake: no request ever reached the server.
        self.assertGreaterEqual(len(self.handshakes), 7)
        self.assertEqual([h for h in self.handshakes if h[0]], [])
        # The refused login left the stored account as it was.
        self.assertEqual(json.loads(keychain_item()), {"account_id": "acct-1", "password": "pw"})


class BaseUrlsWithoutAScheme(unittest.TestCase):
    """A base URL must name http or https itself: a guessed scheme would be plain HTTP,
    and the account's password would travel in the clear."""

    def setUp(self):
        require_cli(self)
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.peer = RawPeer(default=reply(401, b"nobody here"))
        self.addCleanup(self.peer.close)

    def test_every_base_url_without_a_scheme_fails_before_any_request(self):
        hostport = self.peer.url.removeprefix("http://")
        port = hostport.rsplit(":", 1)[1]
        login = ("proxy_login_with_validation", {"accountId": "acct", "password": "in-the-clear"})
        rows = [
            # (what is set, the command, its base URL)
            ({"MIRUNEL_PROXY_URL": hostport}, login, hostport),
            ({"MIRUNEL_PROXY_URL": f"localhost:{port}"}, login, f"localhost:{port}"),
            ({"openai": {"base_url": hostport}}, ("proxy_auth_request", {"email": "a@example.com"}), hostport),
            ({"grok": {"base_url": hostport, "api_key": "xai-in-the-clear"}, "provider": "grok"},
             ("send_text_message", {"text": "hi"}), hostport),
            ({"tts": {"base_url": f"localhost:{port}"}}, ("generate_tts_audio", {"text": "hi"}), f"localhost:{port}"),
        ]
        for setting, (command, args), base in rows:
            with self.subTest(setting=setting, command=command):
                env = {k: v for k, v in setting.items() if k.isupper()}
                self.home.write_config(config(**{k: v for k, v in setting.items() if not k.isupper()}))
                status, out, err = self.home.invoke(command, args, env=self.home.env(**env))
                self.assertEqual(status, 1, out)
                prefix = "" if command == "generate_tts_audio" else "http error: "
                self.assertTrue(err.startswith(prefix + "invalid URL"), err)
                self.assertIn(base, err)
        self.assertEqual(self.peer.requests(), [])


class NulCharactersInPasswords(unittest.TestCase):
    """What is validated is what is stored: every byte of the password reaches the service."""

    def setUp(self):
        require_cli(self)
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        require_secret_service(self.home)
        clear_keychain_item()
        self.addCleanup(clear_keychain_item)
        self.peer = RawPeer()
        self.addCleanup(self.peer.close)
        self.peer.script("/auth/validate", reply(200, json.dumps({"ok": True, "accountId": "acct"})), sticky=True)
        self.peer.script("/v1/chat/completions", reply(200, json.dumps(
            {"choices": [{"message": {"role": "assistant", "content": "はい"}}]})), sticky=True)
        self.home.write_config(config(proxy=self.peer.url))

    def test_the_password_is_sent_and_stored_whole(self):
        password = "secret\u0000tail"
        basic = "Basic " + base64.b64encode(f"acct:{password}".encode()).decode()
        serve = Serve(self.home)
        try:
            self.assertIsNone(ok(serve.call("proxy_login_with_validation", {"accountId": "acct", "password": password})))
            self.assertEqual(ok(serve.call("send_text_message", {"text": "hi"})), {"assistant_text": "はい"})
        finally:
            self.assertEqual(serve.close(), 0)
        self.assertEqual([r["headers"].get("authorization") for r in self.peer.requests()], [basic, basic])
        self.assertEqual(json.loads(keychain_item()), {"account_id": "acct", "password": password})


class HostileRequestLines(unittest.TestCase):
    """`hoshipal-cli serve` answers every line; a line built to exhaust the stack is refused
    and costs no other command its answer."""

    DEPTH = 500_000

    def setUp(self):
        require_cli(self)
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.peer = RawPeer(default=reply(200, b"{}"))
        self.addCleanup(self.peer.close)
        self.home.write_config(config(proxy=self.peer.url))

    def test_deeply_nested_lines_are_refused_and_the_loop_goes_on(self):
        deep = "[" * self.DEPTH + "]" * self.DEPTH
        serve = Serve(self.home)
        try:
            # A command in flight while the hostile lines arrive.
            self.peer.script("/auth/request", silent())
            running = serve.send("proxy_auth_request", {"email": "a@example.com"})
            self.peer.wait_stalled()
            # Refused before anything is parsed, so not even the id is read: it answers as null.
            serve.send_raw(f'{{"id": {deep}, "cmd": "get_config", "args": {{}}}}'.encode())
            self.assertEqual(error(serve.answer(None)), "invalid request: nested deeper than 64 levels")
            serve.send_raw(f'{{"id": 7, "cmd": "save_config", "args": {{"cfg": {deep}}}}}'.encode())
            self.assertEqual(ok(serve.call("get_config"))["openai"]["base_url"], self.peer.url)
            self.assertEqual([error(a) for a in serve.answers[json.dumps(None)]],
                             ["invalid request: nested deeper than 64 levels"] * 2)
            self.peer.release()
            self.assertRegex(error(serve.answer(running)), r"^http error: ")
        finally:
            self.assertEqual(serve.close(), 0)

if __name__ == "__main__":
    unittest.main()
