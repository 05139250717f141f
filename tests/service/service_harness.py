"""What the service suites drive: the real hoshipal-service on loopback with its
database and outbox in a temporary folder, a fake upstream (tests/fakes/fake_services.py,
its "proxy" answering the OpenAI-compatible calls), raw HTTP to the service, and the
mails the outbox holds.

Python 3 standard library only. CTest passes HOSHIPAL_SERVICE (and HOSHIPAL_CLI for the
contract suite); see tests/service/CMakeLists.txt.
"""

import base64
import email
import email.policy
import http.client
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
FAKES = ROOT / "tests" / "fakes" / "fake_services.py"
SERVICE = os.environ.get("HOSHIPAL_SERVICE", "")
UPSTREAM_KEY = "sk-operator-test-0123456789abcdef"
TIMEOUT = 60.0  # one answer on a loaded 2-core machine, Argon2id included


def require_service():
    if not SERVICE or not os.access(SERVICE, os.X_OK):
        raise unittest.SkipTest("HOSHIPAL_SERVICE does not name hoshipal-service (run through ctest)")


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


class Upstream:
    """fake_services.py: its "proxy" is the OpenAI-compatible upstream, without Basic auth.

    `ready`: the ready line of a fake_services.py someone else runs (the end-to-end suite
    shares its fakes); without it a process of our own is started.
    """

    def __init__(self, ready=None):
        self.process = None
        if ready is None:
            self.process = subprocess.Popen([sys.executable, str(FAKES)], stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            ready = json.loads(self.process.stdout.readline())
        self.base = ready["proxy"]
        self.url = self.base + "/v1"
        self.control = ready["control"]
        self.configure(require_auth=False)

    def call(self, path, body=None):
        data = json.dumps(dict(body, service="proxy")).encode() if body is not None else None
        url = self.control + path + ("" if body is not None else "?service=proxy")
        req = urllib.request.Request(url, data=data, method="POST" if data else "GET",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read() or b"null")

    def configure(self, **settings):
        self.call("/__config", settings)

    def script(self, path, *responses):
        self.call("/__script", {"path": path, "responses": list(responses)})

    def reset(self):
        self.call("/__reset", {})
        self.configure(require_auth=False)

    def log(self, path=None):
        return [e for e in self.call("/__log") if path is None or e["path"] == path]

    def close(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        self.process.stdout.close()
        self.process.stdin.close()


class Service:
    """One hoshipal-service process; its files live in `folder` and outlive it."""

    def __init__(self, folder, upstream=None, args=(), chat_model="operator-chat",
                 transcription_model="operator-whisper", program=None, mail_outbox=True, database=None):
        """`database`: a PostgreSQL URI instead of the SQLite file in `folder`."""
        if program is None:
            require_service()
        self.folder = Path(folder)
        self.database = database or self.folder / "service.sqlite"
        self.outbox = self.folder / "outbox"
        argv = [program or SERVICE, "--listen", "127.0.0.1:0", "--database", str(self.database), "--threads", "2"]
        if mail_outbox:
            argv += ["--mail-outbox", str(self.outbox)]
        if upstream is not None:
            argv += ["--upstream-url", upstream.url, "--upstream-api-key-env", "TEST_UPSTREAM_KEY"]
            if chat_model:
                argv += ["--chat-model", chat_model]
            if transcription_model:
                argv += ["--transcription-model", transcription_model]
        argv += list(args)
        env = {k: v for k, v in os.environ.items() if not k.startswith("HOSHIPAL_")}
        env["TEST_UPSTREAM_KEY"] = UPSTREAM_KEY
        self.process = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.log_lines = []
        self.log_lock = threading.Lock()
        first = self.process.stdout.readline().decode()
        match = re.fullmatch(r"listening on http://127\.0\.0\.1:(\d+)\n", first)
        if not match:
            self.process.kill()
            raise AssertionError(f"no listening line: {first!r} {self.process.stderr.read().decode()}")
        self.port = int(match.group(1))
        self.url = f"http://127.0.0.1:{self.port}"
        self.reader = threading.Thread(target=self._read_log, daemon=True)
        self.reader.start()

    def _read_log(self):
        for raw in self.process.stderr:
            with self.log_lock:
                self.log_lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def log(self):
        with self.log_lock:
            return list(self.log_lines)

    def wait_log(self, predicate, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lines = [line for line in self.log() if predicate(line)]
            if lines:
                return lines
            time.sleep(0.05)
        raise AssertionError(f"no such log line; log: {self.log()}")

    # -- HTTP --

    def request(self, method, path, body=None, headers=None, timeout=TIMEOUT):
        """(status, headers dict with lower-case names, body bytes) on a fresh connection."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode()
                headers = dict(headers or {}, **{"Content-Type": "application/json"})
            elif isinstance(body, str):
                body = body.encode()
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            conn.close()

    def post(self, path, body=None, auth=None, headers=None):
        headers = dict(headers or {})
        if auth is not None:
            headers["Authorization"] = basic(*auth)
        return self.request("POST", path, body, headers)

    def raw(self, data, read_timeout=TIMEOUT):
        """Sends raw bytes and returns everything the service answers until it closes."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=read_timeout) as s:
            s.sendall(data)
            chunks = []
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    chunks.append(chunk)
            except (ConnectionResetError, socket.timeout):
                pass
            return b"".join(chunks)

    # -- mail --

    def mails(self, to=None):
        """Mails in the outbox, oldest first: (headers, decoded text body)."""
        out = []
        if not self.outbox.exists():
            return out
        for path in sorted(p for p in self.outbox.iterdir() if p.suffix == ".eml"):
            message = email.message_from_bytes(path.read_bytes(), policy=email.policy.default)
            if to is None or message["To"] == to:
                out.append((message, message.get_content()))
        return out

    def code_for(self, address):
        """The code of the newest mail to `address`."""
        mails = self.mails(address)
        if not mails:
            raise AssertionError(f"no mail to {address} in {self.outbox}")
        match = re.search(r"verification code is (\d{6})\.", mails[-1][1])
        return match.group(1)

    def sign_up(self, address, password):
        """Requests a code, reads it from the outbox and verifies: the account id."""
        status, _, body = self.post("/auth/request", {"email": address})
        assert status == 200, (status, body)
        status, _, body = self.post("/auth/verify", {"code": self.code_for(address), "email": address,
                                                     "password": password})
        reply = json.loads(body)
        assert status == 200 and reply["ok"], (status, body)
        return reply["accountId"]

    # -- the files --

    def rows(self, sql):
        db = sqlite3.connect(f"file:{self.database}?mode=ro", uri=True, timeout=10)
        try:
            return db.execute(sql).fetchall()
        finally:
            db.close()

    def stored_bytes(self):
        """Every byte of the database and its journal files."""
        data = b""
        for suffix in ("", "-wal", "-shm", "-journal"):
            path = Path(str(self.database) + suffix)
            if path.exists():
                data += path.read_bytes()
        return data

    # -- ending --

    def stop(self, timeout=30):
        """SIGTERM; the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("hoshipal-service did not stop on SIGTERM")
        self.reader.join(10)
        self.process.stdout.close()
        self.process.stderr.close()
        return status


class ServiceTest(unittest.TestCase):
    """A fresh folder per test; `self.start(...)` runs a service that is stopped afterwards."""

    upstream = None

    @classmethod
    def setUpClass(cls):
        require_service()
        cls.upstream = Upstream()

    @classmethod
    def tearDownClass(cls):
        if cls.upstream is not None:
            cls.upstream.close()

    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="hoshipal-service-test-"))
        self.services = []
        self.upstream.reset()

    def tearDown(self):
        for service in self.services:
            if service.process.poll() is None:
                service.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def start(self, *args, upstream=True, **kwargs):
        service = Service(self.folder, self.upstream if upstream else None, args, **kwargs)
        self.services.append(service)
        return service
