"""Several hoshipal-service instances on one PostgreSQL database, as on several hosts:
limits hold exactly across them, an account started on one is finished on another, a
new password is honoured by all at once, and a database that goes away makes requests
fail briefly instead of for good.

Needs a PostgreSQL server: CTest runs this file through tests/support/scratch_postgres.sh,
which starts a scratch cluster and sets HOSHIPAL_TEST_POSTGRES_HOST (its socket folder)
and HOSHIPAL_TEST_POSTGRES_CTL (stops and starts it). Without them the tests are skipped.
"""

import json
import os
import secrets
import shutil
import subprocess
import threading
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from service_harness import SERVICE, Service, ServiceTest

PASSWORD = "correct horse 42"
CHAT = {"model": "gpt-4.1-mini", "messages": [{"role": "user", "content": "hello there"}]}
BUSY = b"The service is busy. Please try again in a moment."
HOST = os.environ.get("HOSHIPAL_TEST_POSTGRES_HOST", "")
CTL = os.environ.get("HOSHIPAL_TEST_POSTGRES_CTL", "")


def psql(database, sql):
    """Runs SQL on the scratch server as its superuser; the rows as text lines."""
    psql_program = shutil.which("psql") or str(Path(CTL).resolve().parent / "psql")
    done = subprocess.run([psql_program, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                           f"postgresql://postgres@/{database}?host={HOST}", "-c", sql],
                          capture_output=True, text=True, timeout=60, check=True)
    return done.stdout.split()


class SharedDatabase(ServiceTest):
    @classmethod
    def setUpClass(cls):
        if not HOST:
            raise unittest.SkipTest("no PostgreSQL server: HOSHIPAL_TEST_POSTGRES_HOST is unset "
                                    "(CTest runs this suite through tests/support/scratch_postgres.sh)")
        super().setUpClass()

    def setUp(self):
        super().setUp()
        self.database_name = self.folder.name.replace("-", "_").lower()
        psql("postgres", f'CREATE DATABASE "{self.database_name}"')
        # A password in the URI: the trusting scratch server ignores it, the log must not show it.
        self.uri = f"postgresql://postgres:pg-secret-word@/{self.database_name}?host={HOST}"
        self.secret = self.folder / "service.key"
        self.secret.write_text(secrets.token_hex(32) + "\n")
        self.secret.chmod(0o600)

    def instance(self, name, *args):
        """One more instance on the shared database, with its own folder (outbox)."""
        folder = self.folder / name
        folder.mkdir()
        service = Service(folder, self.upstream, ("--secret-file", str(self.secret)) + args, database=self.uri)
        self.services.append(service)
        return service

    def instances(self, *args):
        """Two instances started at the same moment on the fresh database (both migrate)."""
        started = {}
        threads = [threading.Thread(target=lambda n=n: started.__setitem__(n, self.instance(n, *args)))
                   for n in ("a", "b")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(set(started), {"a", "b"}, "both instances started")
        return started["a"], started["b"]

    def validate(self, service, user, password):
        status, _, body = service.post("/auth/validate", auth=(user, password))
        self.assertEqual(status, 200, body)
        return json.loads(body)["ok"]

    def test_the_daily_limit_holds_exactly_across_instances(self):
        a, b = self.instances("--daily-limit", "50")
        self.assertEqual(psql(self.database_name, "SELECT max(version) FROM schema_migrations"), ["1"])
        a.sign_up("busy@example.com", PASSWORD)
        # Each instance has checked the password once, so the chats below wait on the
        # database and the upstream, not on 200 password hashes.
        self.assertTrue(self.validate(a, "busy@example.com", PASSWORD))
        self.assertTrue(self.validate(b, "busy@example.com", PASSWORD))
        self.upstream.configure(delay_ms=50)

        def chat(i):
            service = (a, b)[i % 2]
            status, _, body = service.post("/v1/chat/completions", CHAT, auth=("busy@example.com", PASSWORD))
            return service, status, body

        with ThreadPoolExecutor(200) as pool:
            answers = list(pool.map(chat, range(200)))
        statuses = sorted(status for _, status, _ in answers)
        self.assertEqual(statuses, [200] * 50 + [429] * 150)
        self.assertEqual({body for _, status, body in answers if status == 429}, {b"Daily limit exceeded"})
        self.assertEqual(len(self.upstream.log("/v1/chat/completions")), 50)
        for service in (a, b):
            self.assertIn(429, [status for s, status, _ in answers if s is service], "both instances refused some")

    def test_a_sign_up_started_on_one_instance_is_finished_on_the_other_and_throttles_are_shared(self):
        a, b = self.instances("--code-requests-per-address", "2")
        address = "Roaming@Example.com"
        self.assertEqual(a.post("/auth/request", {"email": address})[0], 200)
        code = a.code_for(address)
        status, _, body = b.post("/auth/verify", {"code": code, "email": address, "password": PASSWORD})
        reply = json.loads(body)
        self.assertEqual(status, 200)
        self.assertTrue(reply["ok"], "the other instance knows the code: the same key hashes it")
        self.assertTrue(self.validate(a, reply["accountId"], PASSWORD))
        self.assertTrue(self.validate(b, address, PASSWORD))
        # The address's hourly throttle counts requests to either instance.
        self.assertEqual(b.post("/auth/request", {"email": address})[0], 200)
        status, _, body = a.post("/auth/request", {"email": address})
        self.assertEqual((status, body), (429, b"Too many code requests. Please try again later."))

    def test_a_password_reset_on_one_instance_is_honoured_at_once_on_the_other(self):
        a, b = self.instances()
        account = a.sign_up("reset@example.com", PASSWORD)
        # b remembers the old password...
        self.assertTrue(self.validate(b, account, PASSWORD))
        self.assertEqual(b.post("/v1/chat/completions", CHAT, auth=(account, PASSWORD))[0], 200)
        # ...and a sets a new one.
        self.assertEqual(a.sign_up("reset@example.com", "a brand new password"), account)
        self.assertFalse(self.validate(b, account, PASSWORD))
        self.assertEqual(b.post("/v1/chat/completions", CHAT, auth=(account, PASSWORD))[0], 401)
        self.assertTrue(self.validate(b, account, "a brand new password"))
        self.assertEqual(b.post("/v1/chat/completions", CHAT, auth=(account, "a brand new password"))[0], 200)

    def test_a_database_that_goes_away_gets_503_until_it_is_back(self):
        if not CTL:
            self.skipTest("HOSHIPAL_TEST_POSTGRES_CTL is unset: the server cannot be stopped")
        service = self.instance("a", "--store-connections", "3")
        account = service.sign_up("steady@example.com", PASSWORD)
        self.assertEqual(service.post("/v1/chat/completions", CHAT, auth=(account, PASSWORD))[0], 200)
        subprocess.run([CTL, "stop"], check=True, capture_output=True, timeout=60)
        try:
            self.assertEqual(service.request("GET", "/healthz")[::2], (503, BUSY))
            status, _, body = service.post("/v1/chat/completions", CHAT, auth=(account, PASSWORD))
            self.assertEqual((status, body), (503, BUSY))
            status, _, body = service.post("/auth/request", {"email": "new@example.com"})
            self.assertEqual((status, body), (503, BUSY))
        finally:
            subprocess.run([CTL, "start"], check=True, capture_output=True, timeout=60)
        # The pool drops the connections the stop ended and opens new ones.
        self.assertEqual(service.request("GET", "/healthz")[::2], (200, b"ok"))
        for _ in range(5):
            self.assertEqual(service.post("/v1/chat/completions", CHAT, auth=(account, PASSWORD))[0], 200)
        notes = [line for line in service.log() if "/healthz 503" in line]
        self.assertTrue(notes and "postgresql:" in notes[0], notes)
        self.assertFalse(any("pg-secret-word" in line for line in service.log()), "the URI's password is not shown")

    def test_postgresql_needs_a_secret_file_that_exists(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("HOSHIPAL_")}
        common = [SERVICE, "--listen", "127.0.0.1:0", "--mail-outbox", str(self.folder / "outbox"),
                  "--database", self.uri]
        for extra, status, text in (
                ([], 2, "with a PostgreSQL database, set `secret-file`"),
                (["--secret-file", str(self.folder / "missing.key")], 1, "every instance must read the same key")):
            done = subprocess.run(common + extra, env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, status, done.stderr)
            self.assertIn(text, done.stderr)
            self.assertNotIn("pg-secret-word", done.stderr)
        self.assertFalse((self.folder / "missing.key").exists(), "no key is made up")


if __name__ == "__main__":
    unittest.main()
