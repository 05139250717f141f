"""hoshipal-service over raw HTTP: its answers, limits and security properties, and how
it runs (log, health, graceful stop, restart). The app's own client drives it in
test_contract.py.
"""

import json
import re
import socket
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from service_harness import UPSTREAM_KEY, ServiceTest, basic

PASSWORD = "correct horse 42"
CHAT = {"model": "gpt-4.1-mini", "messages": [{"role": "user", "content": "hello there"}], "temperature": 0.7}


class Accounts(ServiceTest):
    def test_the_same_answer_whether_or_not_an_account_exists(self):
        service = self.start()
        service.sign_up("known@example.com", PASSWORD)
        known = service.post("/auth/request", {"email": "known@example.com"})
        unknown = service.post("/auth/request", {"email": "unknown@example.com"})
        self.assertEqual(known, unknown)
        self.assertEqual(known[0], 200)
        # Both get a mail: the owner of an address learns nothing about others either.
        self.assertEqual(len(service.mails("known@example.com")), 2)
        self.assertEqual(len(service.mails("unknown@example.com")), 1)
        wrong_password = service.post("/auth/validate", auth=("known@example.com", "wrong password"))
        no_account = service.post("/auth/validate", auth=("unknown@example.com", "wrong password"))
        self.assertEqual(wrong_password, no_account)
        self.assertEqual(json.loads(no_account[2]), {"ok": False, "accountId": ""})

    def test_validation_accepts_the_id_or_the_address_and_answers_the_canonical_id(self):
        service = self.start()
        account = service.sign_up("Aki.Tanaka@Example.com", PASSWORD)
        self.assertRegex(account, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        for user in (account, account.upper(), "Aki.Tanaka@Example.com", "aki.tanaka@example.com"):
            status, _, body = service.post("/auth/validate", auth=(user, PASSWORD))
            self.assertEqual((status, json.loads(body)), (200, {"ok": True, "accountId": account}), user)

    def test_the_mail_goes_to_the_address_as_typed(self):
        service = self.start()
        service.post("/auth/request", {"email": "  Aki@Example.COM "})
        (message, text), = service.mails()
        self.assertEqual(message["To"], "Aki@Example.COM")
        self.assertIn("HoshiPal の認証コード", message["Subject"])
        self.assertRegex(text, r"HoshiPal の認証コードは \d{6} です。")

    def test_a_code_is_void_after_five_wrong_tries_and_replaced_by_a_new_request(self):
        service = self.start()
        address = "brute@example.com"
        service.post("/auth/request", {"email": address})
        code = service.code_for(address)
        wrong = [c for c in ("000000", "111111", "222222", "333333", "444444", "555555") if c != code][:5]
        for guess in wrong:
            status, _, body = service.post("/auth/verify", {"code": guess, "email": address, "password": PASSWORD})
            self.assertEqual((status, json.loads(body)), (200, {"ok": False, "accountId": ""}))
        status, _, body = service.post("/auth/verify", {"code": code, "email": address, "password": PASSWORD})
        self.assertEqual(json.loads(body), {"ok": False, "accountId": ""}, "the right code after five wrong ones")

        service.post("/auth/request", {"email": address})
        fresh = service.code_for(address)
        status, _, body = service.post("/auth/verify", {"code": code, "email": address, "password": PASSWORD})
        if fresh != code:
            self.assertFalse(json.loads(body)["ok"], "the old code is replaced")
        status, _, body = service.post("/auth/verify", {"code": fresh, "email": address, "password": PASSWORD})
        self.assertTrue(json.loads(body)["ok"])
        # Single use.
        status, _, body = service.post("/auth/verify", {"code": fresh, "email": address, "password": PASSWORD})
        self.assertEqual(json.loads(body), {"ok": False, "accountId": ""})

    def test_concurrent_guesses_get_five_tries_in_all(self):
        service = self.start()
        address = "race@example.com"
        service.post("/auth/request", {"email": address})
        code = service.code_for(address)
        guesses = [f"{(int(code) + i) % 1000000:06d}" for i in range(1, 16)]

        def verify(guess):
            return service.post("/auth/verify", {"code": guess, "email": address, "password": PASSWORD})

        with ThreadPoolExecutor(15) as pool:
            answers = list(pool.map(verify, guesses))
        self.assertTrue(all(a[0] == 200 and not json.loads(a[2])["ok"] for a in answers))
        self.assertFalse(json.loads(verify(code)[2])["ok"], "the fifteen guesses used up the five tries")

    def test_code_requests_are_throttled_per_address_and_per_client_without_the_daily_limit_text(self):
        service = self.start("--code-requests-per-address", "2", "--code-requests-per-client", "4")
        answers = [service.post("/auth/request", {"email": "one@example.com"})[0] for _ in range(3)]
        self.assertEqual(answers, [200, 200, 429])
        # The client's fourth request passes, its fifth does not (the refused one counted too).
        answers = [service.post("/auth/request", {"email": f"other{i}@example.com"})[0] for i in range(3)]
        self.assertEqual(answers, [200, 429, 429])
        status, headers, body = service.post("/auth/request", {"email": "late@example.com"})
        self.assertEqual(status, 429)
        self.assertEqual(body.decode(), "Too many code requests. Please try again later.")
        self.assertNotRegex(body.decode(), r"(?i)daily limit exceeded|rate limit")
        self.assertEqual(len(service.mails()), 3, "a refused request mails nothing")

    def test_a_new_password_replaces_the_old_one_at_once(self):
        service = self.start()
        account = service.sign_up("reset@example.com", PASSWORD)
        self.assertTrue(json.loads(service.post("/auth/validate", auth=(account, PASSWORD))[2])["ok"])  # remembered
        again = service.sign_up("reset@example.com", "a brand new password")
        self.assertEqual(again, account)
        self.assertFalse(json.loads(service.post("/auth/validate", auth=(account, PASSWORD))[2])["ok"])
        self.assertTrue(json.loads(service.post("/auth/validate", auth=(account, "a brand new password"))[2])["ok"])

    def test_an_expired_code_is_refused(self):
        service = self.start("--code-validity", "1")
        service.post("/auth/request", {"email": "slow@example.com"})
        code = service.code_for("slow@example.com")
        time.sleep(2.1)
        status, _, body = service.post("/auth/verify", {"code": code, "email": "slow@example.com",
                                                        "password": PASSWORD})
        self.assertEqual((status, json.loads(body)), (200, {"ok": False, "accountId": ""}))

    def test_bad_account_requests_get_a_short_text(self):
        service = self.start()
        verify_shape = 'The body must be a JSON object with "code", "email" and "password" texts.'
        cases = [
            ("/auth/request", b"not json", 400, 'The body must be a JSON object with an "email" text.'),
            ("/auth/request", {"email": 42}, 400, 'The body must be a JSON object with an "email" text.'),
            ("/auth/request", {"email": "no-at-sign"}, 400, "The e-mail address is not valid."),
            ("/auth/request", {"email": "a@b.c\r\nBcc: x@y.z"}, 400, "The e-mail address is not valid."),
            ("/auth/verify", {"email": "a@example.com", "password": PASSWORD}, 400, verify_shape),
            ("/auth/verify", {"code": "123456", "email": "a@example.com", "password": "short"}, 400,
             "The password must be at least 8 characters long."),
            ("/auth/verify", {"code": "123456", "email": "a@example.com", "password": "パスワード"}, 400,
             "The password must be at least 8 characters long."),
            ("/auth/verify", {"code": "123456", "email": "a@example.com", "password": "has\u0000nul inside"},
             400, "The password must not contain control characters."),
            ("/auth/verify", {"code": "123456", "email": "nope", "password": PASSWORD}, 400,
             "The e-mail address is not valid."),
        ]
        for path, body, status, text in cases:
            got = service.post(path, body if not isinstance(body, bytes) else body)
            self.assertEqual((got[0], got[2].decode()), (status, text), (path, body))
            self.assertTrue(got[1]["content-type"].startswith("text/plain"))

    def test_text_that_looks_like_sql_is_stored_verbatim(self):
        service = self.start()
        address = "o'neil+x@example.com"
        password = "'; DROP TABLE accounts; --"
        account = service.sign_up(address, password)
        self.assertTrue(json.loads(service.post("/auth/validate", auth=(address, password))[2])["ok"])
        self.assertEqual(service.rows("SELECT id, email FROM accounts"), [(account, address)])
        tables = {name for (name,) in service.rows("SELECT name FROM sqlite_master WHERE type = 'table'")}
        self.assertEqual(tables, {"schema_migrations", "accounts", "codes", "counters"})


class BasicAuthentication(ServiceTest):
    def test_missing_or_malformed_credentials_are_401_and_wrong_ones_are_a_refusal(self):
        service = self.start()
        service.sign_up("basic@example.com", PASSWORD)
        b64 = lambda raw: __import__("base64").b64encode(raw).decode()  # noqa: E731
        unauthorized = [
            None,
            "Bearer " + UPSTREAM_KEY,
            "Basic " + b64(b"no colon at all"),
            "Basic !!!!not-base64!!!!",
            "Basic " + b64(b"basic@example.com:" + PASSWORD.encode())[:-2],  # padding cut off
            "Basic " + b64(b"basic@example.com:correct\x00horse 42"),
            "Basic " + b64(b":" + PASSWORD.encode()),
            "Basic " + b64(b"basic@example.com:\xff\xfe"),
        ]
        for value in unauthorized:
            headers = {} if value is None else {"Authorization": value}
            status, response_headers, body = service.post("/auth/validate", headers=headers)
            self.assertEqual((status, body), (401, b"Unauthorized"), value)
            self.assertTrue(response_headers["www-authenticate"].startswith("Basic "))
            status, _, body = service.post("/v1/chat/completions", CHAT, headers=headers)
            self.assertEqual((status, body), (401, b"Unauthorized"), value)
        status, _, body = service.post("/auth/validate", auth=("basic@example.com", "correct horse 43"))
        self.assertEqual((status, json.loads(body)), (200, {"ok": False, "accountId": ""}))
        status, _, body = service.post("/v1/chat/completions", CHAT, auth=("basic@example.com", "correct horse 43"))
        self.assertEqual((status, body), (401, b"Unauthorized"))
        self.assertEqual(self.upstream.log(), [], "nothing unauthorised reached the upstream")

    def test_a_huge_header_is_refused_and_the_service_goes_on(self):
        service = self.start()
        status, _, body = service.post("/auth/validate", headers={"Authorization": "Basic " + "A" * 40000})
        self.assertEqual(status, 431)
        self.assertEqual(body.decode(), "The request's header fields are too large.")
        answer = service.raw(b"POST /auth/validate HTTP/1.1\r\nHost: x\r\n" +
                             b"".join(b"X-Pad-%d: %s\r\n" % (i, b"y" * 100) for i in range(300)) + b"\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 431 "), answer[:80])
        self.assertEqual(service.request("GET", "/healthz")[0], 200)


class BodyLimits(ServiceTest):
    def setUp(self):
        super().setUp()
        self.service = self.start()
        self.service.sign_up("big@example.com", PASSWORD)
        self.auth = basic("big@example.com", PASSWORD)

    def head_only(self, path, length, auth=True, extra=b""):
        """Declares a body of `length` bytes but sends none: the answer must not wait for it."""
        head = (f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                f"Content-Length: {length}\r\n" + (f"Authorization: {self.auth}\r\n" if auth else "")).encode()
        return self.service.raw(head + extra + b"\r\n", read_timeout=20)

    def test_declared_oversized_bodies_are_refused_before_they_are_sent(self):
        for path, length in (("/v1/chat/completions", (1 << 20) + 1), ("/auth/request", 16 * 1024 + 1),
                             ("/auth/verify", 1 << 30), ("/v1/audio/transcriptions", 27 << 20)):
            answer = self.head_only(path, length)
            self.assertTrue(answer.startswith(b"HTTP/1.1 413 "), (path, answer[:100]))
            self.assertTrue(answer.endswith(b"The request body is too large."), answer[-80:])

    def test_an_unauthenticated_upload_is_refused_before_its_body(self):
        answer = self.head_only("/v1/audio/transcriptions", 20 << 20, auth=False)
        self.assertTrue(answer.startswith(b"HTTP/1.1 401 "), answer[:100])

    def test_a_chunked_body_over_the_limit_is_refused(self):
        chunk = b"x" * 65536
        head = (f"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: {self.auth}\r\n"
                "Transfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n").encode()
        body = b"".join(b"%x\r\n%s\r\n" % (len(chunk), chunk) for _ in range(17)) + b"0\r\n\r\n"
        with socket.create_connection(("127.0.0.1", self.service.port), timeout=20) as s:
            s.sendall(head)
            try:
                s.sendall(body)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the service may close as soon as it knows
            answer = s.recv(4096)
        self.assertTrue(answer.startswith(b"HTTP/1.1 413 "), answer[:100])

    def test_expect_100_continue_is_answered_only_for_an_admitted_request(self):
        body = json.dumps(CHAT).encode()
        head = (f"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: {self.auth}\r\n"
                f"Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: {len(body)}\r\n"
                "Connection: close\r\n\r\n").encode()
        with socket.create_connection(("127.0.0.1", self.service.port), timeout=30) as s:
            s.sendall(head)
            self.assertEqual(s.recv(4096), b"HTTP/1.1 100 Continue\r\n\r\n")
            s.sendall(body)
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK"), answer[:80])
        refused = self.head_only("/v1/chat/completions", 2 << 20, extra=b"Expect: 100-continue\r\n")
        self.assertTrue(refused.startswith(b"HTTP/1.1 413 "), refused[:80])
        self.assertNotIn(b"100 Continue", refused)

    def test_a_chat_of_exactly_one_mebibyte_is_accepted(self):
        filler = "x" * ((1 << 20) - 200)
        body = json.dumps({"messages": [{"role": "user", "content": filler}]})
        body += " " * ((1 << 20) - len(body))
        status, _, _ = self.service.post("/v1/chat/completions", body.encode(),
                                         headers={"Authorization": self.auth, "Content-Type": "application/json"})
        self.assertEqual(status, 200)


class Relay(ServiceTest):
    def test_the_upstream_gets_the_operators_model_and_key_and_never_the_users_password(self):
        service = self.start()
        service.sign_up("relay@example.com", PASSWORD)
        status, headers, body = service.post("/v1/chat/completions", CHAT, auth=("relay@example.com", PASSWORD))
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(json.loads(body)["choices"][0]["message"]["content"], "echo: hello there")
        entry, = self.upstream.log("/v1/chat/completions")
        self.assertEqual(entry["json"], {"model": "operator-chat", "messages": CHAT["messages"], "temperature": 0.7})
        sent = {k.lower(): v for k, v in entry["headers"]}
        self.assertEqual(sent["authorization"], "Bearer " + UPSTREAM_KEY)
        self.assertNotIn(PASSWORD, json.dumps(entry))
        self.assertNotIn(basic("relay@example.com", PASSWORD), json.dumps(entry))

    def test_a_transcription_is_relayed_with_the_operators_model_and_answered_as_text(self):
        service = self.start()
        service.sign_up("voice@example.com", PASSWORD)
        boundary = "----hoshipal"
        form = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nclient-model\r\n"
                f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.m4a\"\r\n"
                f"Content-Type: audio/mp4\r\n\r\nこんにちは、ミルネル\r\n"
                f"--{boundary}\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\ntext\r\n"
                f"--{boundary}--\r\n").encode()
        status, headers, body = service.post("/v1/audio/transcriptions", form, auth=("voice@example.com", PASSWORD),
                                             headers={"Content-Type": f"multipart/form-data; boundary={boundary}"})
        self.assertEqual((status, body.decode()), (200, "こんにちは、ミルネル"))
        self.assertTrue(headers["content-type"].startswith("text/plain"))
        entry, = self.upstream.log("/v1/audio/transcriptions")
        parts = {p["name"]: p for p in entry["parts"]}
        self.assertEqual(parts["model"]["data"], "operator-whisper")
        self.assertEqual(parts["response_format"]["data"], "text")
        self.assertEqual((parts["file"]["filename"], parts["file"]["content_type"]), ("audio.m4a", "audio/mp4"))
        self.assertEqual(dict((k.lower(), v) for k, v in entry["headers"])["authorization"], "Bearer " + UPSTREAM_KEY)

    def test_upstream_failures_become_short_texts_and_give_the_daily_slot_back(self):
        service = self.start("--upstream-timeout", "2", "--daily-limit", "1")
        service.sign_up("fail@example.com", PASSWORD)
        cases = [
            ({"status": 500, "body": {"error": {"message": "Incorrect API key sk-...cdef"}}}, 502,
             "The model service could not answer."),
            ({"status": 429, "body": "rate limited"}, 502, "The model service could not answer."),
            ({"status": 200, "invalid_json": True}, 502, "The model service sent an answer that could not be read."),
            ({"status": 200, "body": {"choices": [{"message": {"role": "assistant", "content": None}}]}}, 502,
             "The model service sent an answer that could not be read."),
            ({"close_connection": True, "times": 2}, 502, "The model service could not be reached."),
            ({"delay_ms": 4000}, 504, "The model service did not answer in time."),
        ]
        for answer, status, text in cases:
            self.upstream.reset()
            self.upstream.script("/v1/chat/completions", answer)
            got = service.post("/v1/chat/completions", CHAT, auth=("fail@example.com", PASSWORD))
            self.assertEqual((got[0], got[2].decode()), (status, text), answer)
            self.assertNotIn("429", got[2].decode())
        self.upstream.reset()
        self.assertEqual(service.post("/v1/chat/completions", CHAT, auth=("fail@example.com", PASSWORD))[0], 200,
                         "failed relays did not use up the day's one chat")
        got = service.post("/v1/chat/completions", CHAT, auth=("fail@example.com", PASSWORD))
        self.assertEqual((got[0], got[2]), (429, b"Daily limit exceeded"))

    def test_without_an_upstream_sign_up_works_and_chat_names_the_missing_setting(self):
        service = self.start(upstream=False)
        service.sign_up("alone@example.com", PASSWORD)
        got = service.post("/v1/chat/completions", CHAT, auth=("alone@example.com", PASSWORD))
        self.assertEqual((got[0], got[2].decode()), (503, "The service has no upstream set (upstream-url)."))
        other = self.start(chat_model="", transcription_model="")
        other.sign_up("nomodel@example.com", PASSWORD)
        got = other.post("/v1/chat/completions", CHAT, auth=("nomodel@example.com", PASSWORD))
        self.assertEqual((got[0], got[2].decode()), (503, "The service has no chat model set (chat-model)."))
        got = other.post("/v1/audio/transcriptions", b"", auth=("nomodel@example.com", PASSWORD))
        self.assertEqual((got[0], got[2].decode()),
                         (503, "The service has no transcription model set (transcription-model)."))

    def test_bad_chat_bodies_are_400_before_any_relay(self):
        service = self.start()
        service.sign_up("shape@example.com", PASSWORD)
        for body in (b"{", b"[]", b'{"messages": []}', b'{"messages": [{"role": "user", "content": 5}]}'):
            status, _, _ = service.post("/v1/chat/completions", body, auth=("shape@example.com", PASSWORD))
            self.assertEqual(status, 400, body)
        self.assertEqual(self.upstream.log(), [])

    def test_the_daily_limit_is_exact_under_concurrency(self):
        service = self.start("--daily-limit", "5")
        service.sign_up("busy@example.com", PASSWORD)
        self.upstream.configure(delay_ms=200)

        def chat(_):
            return service.post("/v1/chat/completions", CHAT, auth=("busy@example.com", PASSWORD))

        with ThreadPoolExecutor(20) as pool:
            answers = list(pool.map(chat, range(20)))
        statuses = sorted(a[0] for a in answers)
        self.assertEqual(statuses, [200] * 5 + [429] * 15)
        self.assertEqual({a[2] for a in answers if a[0] == 429}, {b"Daily limit exceeded"})
        self.assertEqual(len(self.upstream.log("/v1/chat/completions")), 5)


class Operations(ServiceTest):
    def test_health_unknown_paths_and_methods(self):
        service = self.start()
        self.assertEqual(service.request("GET", "/healthz")[::2], (200, b"ok"))
        self.assertEqual(service.request("GET", "/nothing/here")[::2], (404, b"Not found."))
        status, headers, body = service.request("GET", "/v1/chat/completions")
        self.assertEqual((status, body, headers["allow"]), (405, b"Method not allowed.", "POST"))
        answer = service.raw(b"NOT HTTP AT ALL\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer[:60])

    def test_one_log_line_per_request_without_secrets_or_message_text(self):
        service = self.start()
        account = service.sign_up("log@example.com", PASSWORD)
        code = service.code_for("log@example.com")
        secret_message = "my secret diary entry"
        chat = dict(CHAT, messages=[{"role": "user", "content": secret_message}])
        self.assertEqual(service.post("/v1/chat/completions", chat, auth=("log@example.com", PASSWORD))[0], 200)
        service.request("GET", "/healthz?token=abc")
        requests = service.wait_log(lambda line: "GET /healthz" in line)
        lines = [l for l in service.log() if re.match(r"\d{4}-\d\d-\d\dT", l)]
        self.assertEqual(len(lines), 4, lines)  # request, verify, chat, healthz
        pattern = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z 127\.0\.0\.1 (\S+) (\S+) (\d{3}) \d+\.\dms account=(\S+)"
        parsed = [re.match(pattern, l).groups() for l in lines]
        self.assertEqual(parsed, [("POST", "/auth/request", "200", "-"), ("POST", "/auth/verify", "200", account),
                                  ("POST", "/v1/chat/completions", "200", account),
                                  ("GET", "/healthz", "200", "-")])
        everything = "\n".join(service.log())
        for secret in (PASSWORD, UPSTREAM_KEY, secret_message, "token=abc"):
            self.assertNotIn(secret, everything)
        outbox_lines = [l for l in service.log() if code in l]
        self.assertEqual(len(outbox_lines), 1)
        self.assertTrue(outbox_lines[0].startswith(f"outbox: code {code} for log@example.com ("))
        del requests

    def test_nothing_secret_is_stored_in_the_database(self):
        service = self.start()
        password = "unique-password-7f3a9c"
        service.post("/auth/request", {"email": "vault@example.com"})
        code = service.code_for("vault@example.com")
        service.post("/auth/verify", {"code": code, "email": "vault@example.com", "password": password})
        service.post("/auth/request", {"email": "pending@example.com"})
        pending_code = service.code_for("pending@example.com")
        service.post("/v1/chat/completions", dict(CHAT, messages=[{"role": "user", "content": "diary-9b1e"}]),
                     auth=("vault@example.com", password))
        service.stop()
        stored = service.stored_bytes()
        for secret in (password, UPSTREAM_KEY, "diary-9b1e", "pending@example.com"):
            self.assertNotIn(secret.encode(), stored)
        (password_hash,), = service.rows("SELECT password_hash FROM accounts")
        self.assertTrue(password_hash.startswith("$argon2id$v=19$m=19456,t=2,p=1$"))
        (code_hash, email_key), = service.rows("SELECT code_hash, email_key FROM codes")
        self.assertEqual((len(code_hash), len(email_key)), (32, 32))
        self.assertNotIn(pending_code.encode(), code_hash + email_key)
        self.assertTrue(service.database.with_name(service.database.name + ".key").exists())

    def test_sigterm_finishes_the_requests_in_progress_then_exits(self):
        service = self.start()
        service.sign_up("stop@example.com", PASSWORD)
        self.upstream.configure(delay_ms=1500)
        results = []
        worker = threading.Thread(target=lambda: results.append(
            service.post("/v1/chat/completions", CHAT, auth=("stop@example.com", PASSWORD))))
        worker.start()
        idle = socket.create_connection(("127.0.0.1", service.port))  # a connection with no request
        deadline = time.monotonic() + 20
        while not self.upstream.log("/v1/chat/completions") and time.monotonic() < deadline:
            time.sleep(0.05)
        started = time.monotonic()
        self.assertEqual(service.stop(), 0)
        worker.join()
        self.assertEqual(results[0][0], 200, results[0])
        self.assertLess(time.monotonic() - started, 15)
        idle.settimeout(5)
        self.assertEqual(idle.recv(10), b"", "the idle connection was closed")
        idle.close()
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", service.port), timeout=2)

    def test_idle_and_slow_connections_are_closed(self):
        service = self.start("--idle-timeout", "1")
        started = time.monotonic()
        self.assertEqual(service.raw(b""), b"")
        with socket.create_connection(("127.0.0.1", service.port), timeout=10) as s:
            s.sendall(b"POST /auth/request HTTP/1.1\r\n")  # a head that never ends
            for _ in range(3):
                try:
                    s.sendall(b"X: y\r\n")
                except OSError:
                    break
                time.sleep(0.5)
            try:
                self.assertEqual(s.recv(100), b"")
            except ConnectionResetError:
                pass  # closed while a header line was still on its way: the kernel answers that line with a reset
        self.assertLess(time.monotonic() - started, 8)

    def test_a_restart_on_the_same_database_keeps_accounts_and_pending_codes(self):
        first = self.start()
        account = first.sign_up("again@example.com", PASSWORD)
        first.post("/auth/request", {"email": "later@example.com"})
        code = first.code_for("later@example.com")
        self.assertEqual(first.stop(), 0)
        second = self.start()
        self.assertEqual(json.loads(second.post("/auth/validate", auth=("again@example.com", PASSWORD))[2]),
                         {"ok": True, "accountId": account})
        status, _, body = second.post("/auth/verify", {"code": code, "email": "later@example.com",
                                                       "password": PASSWORD})
        self.assertTrue(json.loads(body)["ok"], "a code mailed before the restart still works")


if __name__ == "__main__":
    unittest.main()
