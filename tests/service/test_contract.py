"""The contract between the app and hoshipal-service, checked with the app's own client:
the real `hoshipal-cli serve` (the core's commands, its HTTP client and the keychain)
against the real service, with only the upstream faked.

Runs inside scripts/test-env.sh, whose Secret Service holds the stored account.
"""

import base64
import json
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "reliability"))
from reliability import (Home, Serve, clear_keychain_item, error, keychain_item, ok, require_cli,  # noqa: E402
                         require_secret_service)
from service_harness import UPSTREAM_KEY, Service, ServiceTest  # noqa: E402

EMAIL = "mirunel.fan@example.com"
PASSWORD = "hoshi pal 2025"
NEW_PASSWORD = "a fresh password"


class AppContract(ServiceTest):
    """One story per test, each with a fresh service, home and keychain item."""

    def setUp(self):
        super().setUp()
        require_cli(self)
        self.home = Home()
        require_secret_service(self.home)
        clear_keychain_item()
        self.serve = None

    def tearDown(self):
        if self.serve is not None:
            self.serve.close()
        clear_keychain_item()
        self.home.cleanup()
        super().tearDown()

    def app(self, service):
        """`hoshipal-cli serve` pointed at `service`, as the app is by MIRUNEL_PROXY_URL."""
        if self.serve is not None:
            self.serve.close()
        self.serve = Serve(self.home, env=self.home.env(MIRUNEL_PROXY_URL=service.url))
        return self.serve

    def sign_up(self, service, app, address=EMAIL, password=PASSWORD):
        self.assertIsNone(ok(app.call("proxy_auth_request", {"email": address})))
        code = service.code_for(address)
        return ok(app.call("proxy_auth_verify_and_store", {"email": address, "code": code, "password": password}))

    def test_sign_up_log_in_by_id_or_address_talk_and_transcribe(self):
        service = self.start()
        app = self.app(service)
        account = self.sign_up(service, app)
        self.assertRegex(account, r"^[0-9a-f-]{36}$")
        self.assertEqual(json.loads(keychain_item()), {"account_id": account, "password": PASSWORD})
        self.assertIs(ok(app.call("proxy_validate_stored")), True)
        for user in (account, EMAIL, EMAIL.upper()):
            self.assertIsNone(ok(app.call("proxy_login_with_validation", {"accountId": user, "password": PASSWORD})))
            self.assertIs(ok(app.call("proxy_validate_stored")), True, user)
        self.assertEqual(error(app.call("proxy_login_with_validation", {"accountId": EMAIL, "password": "wrong!!!"})),
                         "shell path error: invalid credentials")

        reply = ok(app.call("send_text_message", {"text": "こんにちは"}))
        self.assertEqual(reply["assistant_text"], "echo: こんにちは")
        chat, = self.upstream.log("/v1/chat/completions")
        self.assertEqual(chat["json"]["model"], "operator-chat")
        self.assertEqual(chat["json"]["temperature"], 0.7)
        self.assertEqual(chat["json"]["messages"][-1], {"role": "user", "content": "こんにちは"})
        sent = {k.lower(): v for k, v in chat["headers"]}
        self.assertEqual(sent["authorization"], "Bearer " + UPSTREAM_KEY)
        self.assertNotIn(PASSWORD, json.dumps(self.upstream.log()))

        audio = "おやすみなさい".encode()
        transcript = ok(app.call("transcribe_audio", {"req": {"audio_base64": base64.b64encode(audio).decode(),
                                                              "mime_type": "audio/webm"}}))
        self.assertEqual(transcript, "おやすみなさい")
        upload, = self.upstream.log("/v1/audio/transcriptions")
        parts = {p["name"]: p for p in upload["parts"]}
        self.assertEqual(parts["model"]["data"], "operator-whisper")
        self.assertEqual((parts["file"]["filename"], parts["file"]["content_type"]), ("audio.webm", "audio/webm"))
        self.assertNotIn(PASSWORD, json.dumps(self.upstream.log()))

    def test_the_daily_limit_reaches_the_app_as_the_text_the_page_maps(self):
        service = self.start("--daily-limit", "2")
        app = self.app(service)
        self.sign_up(service, app)
        for i in range(2):
            self.assertEqual(ok(app.call("send_text_message", {"text": f"turn {i}"}))["assistant_text"],
                             f"echo: turn {i}")
        self.assertEqual(error(app.call("send_text_message", {"text": "one too many"})),
                         f"http status 429: Daily limit exceeded (provider=open_ai, base_url={service.url})")
        self.assertEqual(len(self.upstream.log("/v1/chat/completions")), 2)

    def test_five_wrong_codes_void_the_code_and_a_new_one_works(self):
        service = self.start()
        app = self.app(service)
        self.assertIsNone(ok(app.call("proxy_auth_request", {"email": EMAIL})))
        code = service.code_for(EMAIL)
        wrong = f"{(int(code) + 1) % 1000000:06d}"
        for _ in range(5):
            self.assertEqual(error(app.call("proxy_auth_verify_and_store",
                                            {"email": EMAIL, "code": wrong, "password": PASSWORD})),
                             "shell path error: verify failed")
        self.assertEqual(error(app.call("proxy_auth_verify_and_store",
                                        {"email": EMAIL, "code": code, "password": PASSWORD})),
                         "shell path error: verify failed")
        self.assertIsNone(keychain_item(), "nothing stored for a failed verification")
        self.assertRegex(self.sign_up(service, app), r"^[0-9a-f-]{36}$")

    def test_an_expired_code_fails_verification(self):
        service = self.start("--code-validity", "1")
        app = self.app(service)
        self.assertIsNone(ok(app.call("proxy_auth_request", {"email": EMAIL})))
        code = service.code_for(EMAIL)
        time.sleep(2.1)
        self.assertEqual(error(app.call("proxy_auth_verify_and_store",
                                        {"email": EMAIL, "code": code, "password": PASSWORD})),
                         "shell path error: verify failed")

    def test_verifying_again_resets_the_password_and_keeps_the_account(self):
        service = self.start()
        app = self.app(service)
        account = self.sign_up(service, app)
        self.assertEqual(ok(app.call("send_text_message", {"text": "before"}))["assistant_text"], "echo: before")
        self.assertEqual(self.sign_up(service, app, password=NEW_PASSWORD), account)
        self.assertEqual(json.loads(keychain_item()), {"account_id": account, "password": NEW_PASSWORD})
        self.assertEqual(ok(app.call("send_text_message", {"text": "after"}))["assistant_text"], "echo: after")
        self.assertEqual(error(app.call("proxy_login_with_validation", {"accountId": account, "password": PASSWORD})),
                         "shell path error: invalid credentials")

    def test_a_restarted_service_on_the_same_database_knows_the_account(self):
        first = self.start()
        app = self.app(first)
        account = self.sign_up(first, app)
        self.assertEqual(first.stop(), 0)
        self.assertFalse(ok(app.call("proxy_validate_stored")), "no service: not validated")
        second = self.start()
        app = self.app(second)
        self.assertIs(ok(app.call("proxy_validate_stored")), True)
        self.assertIsNone(ok(app.call("proxy_login_with_validation", {"accountId": EMAIL, "password": PASSWORD})))
        self.assertEqual(json.loads(keychain_item())["account_id"], EMAIL, "the app keeps what the user typed")
        self.assertEqual(ok(app.call("send_text_message", {"text": "still here"}))["assistant_text"],
                         "echo: still here")
        del account


if __name__ == "__main__":
    unittest.main()
