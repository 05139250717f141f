"""Shared by the reliability and security tests: a private home for hoshipal-cli, the
`serve` loop as a child process, a raw HTTP peer on loopback that misbehaves on
purpose, and readers for the store, the keychain item and the configuration file.

Python 3 standard library only. CTest passes the path of hoshipal-cli in
HOSHIPAL_CLI (tests/reliability/CMakeLists.txt).
"""

import json
import os
import queue
import shutil
import socket
import sqlite3
import struct
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

CLI = os.environ.get("HOSHIPAL_CLI", "")
APP_ID = "com.ranvelle.hoshipal"
ANSWER_TIMEOUT = 60.0  # a generous bound for one answer on a loaded 2-core machine

DEFAULT_CONFIG = {
    "provider": "open_ai",
    "openai": {"api_key": "", "chat_model": "gpt-4.1-mini", "transcription_model": "gpt-4o-mini-transcribe",
               "base_url": "https://proxy.hoshipal.ranvelle.com"},
    "grok": {"api_key": "", "chat_model": "grok-2-latest", "base_url": "https://api.x.ai"},
    "tts": {"engine": "voicevox", "base_url": "https://voicevox.hoshipal.ranvelle.com", "voice": "3", "rate": 180},
    "memory": {"enabled": True, "max_recent_turns": 12},
}


def config(proxy=None, voicevox=None, **sections):
    """The default record with the proxy and VOICEVOX bases and any section fields replaced."""
    cfg = json.loads(json.dumps(DEFAULT_CONFIG))
    if proxy is not None:
        cfg["openai"]["base_url"] = proxy
    if voicevox is not None:
        cfg["tts"]["base_url"] = voicevox
    for section, fields in sections.items():
        if isinstance(fields, dict):
            cfg[section].update(fields)
        else:
            cfg[section] = fields
    return cfg


def require_cli(test):
    if not CLI or not os.access(CLI, os.X_OK):
        raise unittest.SkipTest("HOSHIPAL_CLI does not name hoshipal-cli (run through ctest)")


def inside_test_env():
    """True inside the private session of scripts/test-env.sh (display, bus, keyring, sound)."""
    return os.environ.get("HOSHIPAL_TEST_ENV_INNER") == "1"


SESSION_HOW_TO = ("needs the private session of scripts/test-env.sh (keyring); run it with "
                  "`scripts/test-env.sh ctest --preset debug -L session`")


def require_session():
    """Skips outside scripts/test-env.sh: for steps that reach the keychain, even only to read it."""
    if not inside_test_env():
        raise unittest.SkipTest(SESSION_HOW_TO)

# Outside that session these tests, hoshipal-cli and secret-tool find no display, session
# bus (so no keyring) or sound server: nothing reaches the developer's own.
if not inside_test_env():
    os.environ.pop("DISPLAY", None)
    os.environ.pop("WAYLAND_DISPLAY", None)
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/hoshipal-tests-have-no-session-bus"
    os.environ["PULSE_SERVER"] = "unix:/nonexistent/hoshipal-tests-have-no-sound-server"


class Home:
    """A fresh HOME with its own XDG directories; hoshipal-cli finds its files there."""

    def __init__(self):
        self.root = Path(tempfile.mkdtemp(prefix="hoshipal-reliability-"))
        self.home = self.root / "home"
        self.config_dir = self.home / ".config" / APP_ID
        self.data_dir = self.home / ".local" / "share" / APP_ID
        self.cache_dir = self.home / ".cache" / APP_ID
        self.home.mkdir()

    @property
    def config_file(self):
        return self.config_dir / "config.json"

    @property
    def db_file(self):
        return self.data_dir / "hoshipal.sqlite"

    def env(self, **extra):
        env = dict(os.environ)
        env.pop("MIRUNEL_PROXY_URL", None)
        env.pop("XAI_API_KEY", None)
        env.update(HOME=str(self.home), XDG_CONFIG_HOME=str(self.home / ".config"),
                   XDG_DATA_HOME=str(self.home / ".local" / "share"), XDG_CACHE_HOME=str(self.home / ".cache"))
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def write_config(self, record):
        self.config_dir.mkdir(parents=True, exist_ok=True)
        self.config_file.write_text(json.dumps(record, indent=2, ensure_ascii=False), encoding="utf-8")

    def invoke(self, command, args=None, env=None, **popen):
        """`hoshipal-cli invoke`: (exit status, stdout, stderr)."""
        argv = [CLI, "invoke", command] + ([json.dumps(args, ensure_ascii=False)] if args is not None else [])
        r = subprocess.run(argv, env=env or self.env(), capture_output=True, timeout=ANSWER_TIMEOUT, **popen)
        return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")

    def cleanup(self):
        # Directories a test made read-only must become writable again to be removed.
        for path, dirs, _ in os.walk(self.root):
            for d in dirs:
                try:
                    os.chmod(os.path.join(path, d), 0o700)
                except OSError:
                    pass
        shutil.rmtree(self.root, ignore_errors=True)


class Serve:
    """`hoshipal-cli serve` as a child process: requests in, answers collected by id."""

    def __init__(self, home, env=None, preexec_fn=None, program=None):
        self.process = subprocess.Popen([program or CLI, "serve"], env=env or home.env(), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        self.answers = {}
        self.lines = []
        self.cond = threading.Condition()
        self.next_id = 0
        self.stderr_chunks = []
        self.readers = [threading.Thread(target=self._read, daemon=True),
                        threading.Thread(target=self._read_stderr, daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self.cond:
                self.lines.append(line)
                try:
                    answer = json.loads(line)
                    self.answers.setdefault(json.dumps(answer.get("id")), []).append(answer)
                except (ValueError, AttributeError):
                    pass
                self.cond.notify_all()

    def _read_stderr(self):
        for raw in self.process.stderr:
            self.stderr_chunks.append(raw.decode("utf-8", "replace"))

    def send(self, cmd, args=None, request_id=None):
        if request_id is None:
            self.next_id += 1
            request_id = self.next_id
        line = json.dumps({"id": request_id, "cmd": cmd, "args": args or {}}, ensure_ascii=False)
        self.process.stdin.write(line.encode("utf-8") + b"\n")
        self.process.stdin.flush()
        return request_id

    def send_raw(self, line):
        self.process.stdin.write(line + b"\n")
        self.process.stdin.flush()

    def answered(self, request_id):
        with self.cond:
            return bool(self.answers.get(json.dumps(request_id)))

    def answer(self, request_id, timeout=ANSWER_TIMEOUT):
        key = json.dumps(request_id)
        deadline = time.monotonic() + timeout
        with self.cond:
            while not self.answers.get(key):
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None and not self.answers.get(key):
                    if self.process.poll() is not None:
                        raise AssertionError(f"hoshipal-cli serve ended ({self.process.returncode}) "
                                             f"without answering {request_id}: {self.stderr()}")
                    raise AssertionError(f"no answer to request {request_id} within {timeout:.0f} s")
                self.cond.wait(min(left, 0.5))
            return self.answers[key][0]

    def call(self, cmd, args=None, timeout=ANSWER_TIMEOUT):
        return self.answer(self.send(cmd, args), timeout)

    def alive(self):
        return self.process.poll() is None

    def stderr(self):
        return "".join(self.stderr_chunks)

    def close(self, timeout=ANSWER_TIMEOUT):
        """Ends input, waits for the loop to finish; returns the exit status."""
        if self.process.stdin and not self.process.stdin.closed:
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("hoshipal-cli serve did not end after its input ended")
        self._finish()
        return status

    def _finish(self):
        for reader in self.readers:
            reader.join(10)
        for stream in (self.process.stdout, self.process.stderr):
            stream.close()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.process.stdin and not self.process.stdin.closed:
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass
        self._finish()


def ok(answer):
    if "ok" not in answer:
        raise AssertionError(f"expected a result, got {answer}")
    return answer["ok"]


def error(answer):
    if "error" not in answer:
        raise AssertionError(f"expected an error, got {answer}")
    return answer["error"]


# --- A raw HTTP peer -------------------------------------------------------------------


def reply(status=200, body=b"", content_type="application/json"):
    return {"kind": "reply", "status": status, "body": body if isinstance(body, bytes) else body.encode("utf-8"),
            "content_type": content_type}


def reset_mid_body(declared=4096, sent=b'{"ok": tr'):
    """Headers promising `declared` bytes, part of them, then a TCP reset."""
    return {"kind": "reset", "declared": declared, "sent": sent}


def stall_mid_body(declared=4096, sent=b'{"ok": tr'):
    """Headers and part of the body, then nothing until the peer is released."""
    return {"kind": "stall", "declared": declared, "sent": sent}


def cut_body(status, declared, sent):
    """A reply of `status` promising `declared` body bytes, only `sent` of them, then the
    connection closes."""
    return {"kind": "cut", "status": status, "declared": declared, "sent": sent}


def silent():
    """The request is read and never answered (until the peer is released)."""
    return {"kind": "silent"}


def trickle(body, interval, content_type="application/json"):
    """A 200 reply whose body comes one byte every `interval` seconds."""
    return {"kind": "trickle", "body": body, "interval": interval, "content_type": content_type}


class RawPeer:
    """An HTTP/1.1 server on 127.0.0.1 answering each request path from a script.

    Unscripted paths are answered by `default`. Every answer closes its connection, so
    the client never reuses one; `release()` lets stalled answers end.
    """

    def __init__(self, default=None):
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=64)
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.routes = {}
        self.default = default or reply(404, b"not scripted", "text/plain")
        self.log = []
        self.lock = threading.Lock()
        self.released = threading.Event()
        self.stalled = threading.Semaphore(0)
        self.closing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def script(self, path, *answers, sticky=False):
        with self.lock:
            self.routes[path] = {"answers": list(answers), "sticky": sticky}

    def clear(self):
        with self.lock:
            self.routes.clear()
            self.log.clear()
        self.release()
        self.released = threading.Event()

    def requests(self, path=None):
        with self.lock:
            return [r for r in self.log if path is None or r["path"] == path]

    def release(self):
        self.released.set()

    def wait_stalled(self, timeout=ANSWER_TIMEOUT):
        """Waits until a stalled answer has been started."""
        if not self.stalled.acquire(timeout=timeout):
            raise AssertionError("no request reached the stalling answer")

    def close(self):
        self.closing = True
        self.release()
        try:
            self.listener.close()
        except OSError:
            pass

    def _accept(self):
        while not self.closing:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _pick(self, path):
        with self.lock:
            route = self.routes.get(path)
            if route and route["answers"]:
                return route["answers"][0] if route["sticky"] else route["answers"].pop(0)
            return self.default

    def _serve(self, conn):
        try:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            length = int(headers.get("content-length", "0") or 0)
            if headers.get("expect", "").lower() == "100-continue" and len(body) < length:
                conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            while len(body) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                body += chunk
            path = target.split("?", 1)[0]
            with self.lock:
                self.log.append({"method": method, "target": target, "path": path, "headers": headers,
                                 "body": body})
            self._answer(conn, self._pick(path))
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _answer(self, conn, answer):
        kind = answer["kind"]
        if kind == "silent":
            self.stalled.release()
            self.released.wait()
            return
        if kind == "cut":
            conn.sendall(f"HTTP/1.1 {answer['status']} Scripted\r\nContent-Type: text/plain\r\n"
                         f"Content-Length: {answer['declared']}\r\nConnection: close\r\n\r\n".encode("latin-1")
                         + answer["sent"])
            return
        if kind == "trickle":
            body = answer["body"]
            conn.sendall(f"HTTP/1.1 200 Scripted\r\nContent-Type: {answer['content_type']}\r\n"
                         f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode("latin-1"))
            for i in range(len(body)):
                time.sleep(answer["interval"])
                conn.sendall(body[i:i + 1])
            return
        if kind == "reply":
            body = answer["body"]
            conn.sendall(f"HTTP/1.1 {answer['status']} Scripted\r\nContent-Type: {answer['content_type']}\r\n"
                         f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode("latin-1") + body)
            return
        conn.sendall(f"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {answer['declared']}\r\n"
                     f"Connection: close\r\n\r\n".encode("latin-1") + answer["sent"])
        if kind == "reset":
            time.sleep(0.05)  # let the client read what came so far
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif kind == "stall":
            self.stalled.release()
            self.released.wait()


def closed_port_url():
    """A loopback URL on which nothing listens (connections are refused)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"http://127.0.0.1:{port}"


# --- Reading what the program stored ---------------------------------------------------


def _read(db_file, sql):
    # Read-write (never created): a read-only connection could neither checkpoint nor
    # remove the WAL files it makes, and leftover files would change what the program
    # under test meets next.
    db = sqlite3.connect(f"file:{db_file}?mode=rw", uri=True, timeout=10)
    try:
        return db.execute(sql).fetchall()
    finally:
        db.close()


def message_rows(db_file):
    """[(session_id, role, content)] of the messages table, in insertion order."""
    if not Path(db_file).exists():
        return []
    return _read(db_file, "SELECT session_id, role, content FROM messages ORDER BY rowid")


def integrity(db_file):
    return _read(db_file, "PRAGMA integrity_check")[0][0]


def keychain_item():
    """The raw text of the keychain item, or None when there is none."""
    r = subprocess.run(["secret-tool", "lookup", "service", "hoshipal", "account", "proxy_credentials"],
                       capture_output=True, timeout=30)
    return r.stdout.decode("utf-8") if r.returncode == 0 and r.stdout else None


def clear_keychain_item():
    subprocess.run(["secret-tool", "clear", "service", "hoshipal", "account", "proxy_credentials"],
                   capture_output=True, timeout=30)


def keychain_items(env=None):
    """[(secret, schema)] of every item with the service and account of the stored account;
    the secret is None for an item that cannot be read (locked)."""
    r = subprocess.run(["secret-tool", "search", "--all", "service", "hoshipal", "account", "proxy_credentials"],
                       capture_output=True, timeout=30, env=env)
    items = []
    for line in (r.stdout + r.stderr).decode("utf-8", "replace").splitlines():
        if line.startswith("["):
            items.append({})
        elif " = " in line and items:
            key, _, value = line.partition(" = ")
            items[-1][key] = value
    return [(item.get("secret"), item.get("schema")) for item in items]


def store_foreign_item(secret, *extra_attributes, env=None):
    """An item with the account's service and account written by another tool (without the
    program's schema attribute, and with `extra_attributes`, name-value pairs, if given)."""
    subprocess.run(["secret-tool", "store", "--label=written by another tool", "service", "hoshipal", "account",
                    "proxy_credentials", *extra_attributes], input=secret.encode("utf-8"), check=True,
                   capture_output=True, timeout=30, env=env)


class PrivateSecretService:
    """A session bus and a gnome-keyring of its own, for tests that do what cannot be undone
    in the shared one (locking the login collection: unlocking it needs a prompt, which a
    headless session cannot show). `env` points a program at it."""

    PASSWORD = b"hoshipal-private"

    def __init__(self, home):
        self.env = home.env()
        self.env.pop("DISPLAY", None)  # no prompt can be shown: an unlock prompt is dismissed
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().decode().strip()
        self.keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, env=self.env)
        self.keyring.stdin.write(self.PASSWORD)
        self.keyring.stdin.close()
        deadline = time.monotonic() + ANSWER_TIMEOUT
        while subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                              "/org/freedesktop/secrets/collection/login", "--method",
                              "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Collection", "Locked"],
                             capture_output=True, env=self.env, timeout=30).returncode != 0:
            if time.monotonic() > deadline:
                self.close()
                raise AssertionError("the private gnome-keyring did not start")
            time.sleep(0.1)

    def lock_login_collection(self):
        subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                        "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                        "['/org/freedesktop/secrets/collection/login']"], check=True, capture_output=True,
                       env=self.env, timeout=30)

    def close(self):
        for process in (self.keyring, self.bus):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.bus.stdout.close()


def require_secret_service(home):
    """Skips outside scripts/test-env.sh; fails inside it without a Secret Service."""
    require_session()
    if shutil.which("secret-tool") is None:
        raise AssertionError("secret-tool is missing (scripts/setup.sh installs libsecret-tools)")
    status, _, err = home.invoke("proxy_get_account_status")
    if status != 0 and err.startswith("shell path error: "):
        raise AssertionError(f"the Secret Service of scripts/test-env.sh is not reachable: {err}")
