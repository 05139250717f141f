#!/usr/bin/env python3
"""Installs the two packages into this machine (dpkg -i, as root) and uses them the way an
administrator and a desktop user would, then removes and purges them:

  1. both install together; the system unit, the user unit and its enabling link, the
     configuration file (a conffile, 0640 root) and the manual page are in place, and
     `systemd-analyze verify` accepts both units;
  2. each unit's service, started from the installed unit file (its ExecStart,
     Environment and EnvironmentFile, as an unprivileged user), with the upstream set the
     documented way (the system unit: /etc/hoshipal-service/service.env; the user unit:
     ~/.config/hoshipal-service/service.env) to a fake OpenAI-compatible upstream:
     `hoshipal-cli` signs up with the code from the outbox and chats once; the database
     is where the unit puts it; SIGTERM ends the service with status 0;
  3. `dpkg --remove` keeps the configuration file and nothing else, `dpkg --purge` leaves
     no file, no state directory and no running hoshipal-service behind.

systemd is not process 1 in the test environment (a container or a CI runner), so step 2
starts the unit's command itself instead of `systemctl start`; the sandboxing options are
checked by `systemd-analyze` only.

Usage (root, inside scripts/test-env.sh for the keyring):
    packaging/test_install.py <hoshipal .deb> <hoshipal-service .deb>
Exit status 0: passed, 1: failed, 77: skipped (not root).
"""

import email
import email.policy
import fcntl
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
os.environ["HOSHIPAL_CLI"] = "/usr/bin/hoshipal-cli"
sys.path.insert(0, str(ROOT / "tests" / "reliability"))
sys.path.insert(0, str(ROOT / "tests" / "service"))
from reliability import Home, clear_keychain_item  # noqa: E402
from service_harness import Upstream  # noqa: E402

PACKAGES = ("hoshipal", "hoshipal-service")
SYSTEM_UNIT = Path("/usr/lib/systemd/system/hoshipal-service.service")
USER_UNIT = Path("/usr/lib/systemd/user/hoshipal-service.service")
USER_WANTS = Path("/usr/lib/systemd/user/default.target.wants/hoshipal-service.service")
CONFIG = Path("/etc/hoshipal-service/service.env")
STATE = Path("/var/lib/hoshipal-service")
PROGRAM = "/usr/bin/hoshipal-service"
INSTALLED_FILES = ("/usr/bin/hoshipal", "/usr/bin/hoshipal-cli", PROGRAM, SYSTEM_UNIT, USER_UNIT, USER_WANTS,
                   CONFIG, "/usr/share/man/man8/hoshipal-service.8.gz")
KEY = "sk-package-test-0123456789"
NOBODY = pwd.getpwnam("nobody")
START_LIMIT = 60.0  # seconds; a loaded 2-core machine included
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print(f"FAIL: {message}", flush=True)
    return condition


def run(argv, **kwargs):
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=300, **kwargs)


def dpkg(*args):
    """dpkg with `args`, waiting out another dpkg or apt holding the lock."""
    deadline = time.monotonic() + 120
    while True:
        r = run(["dpkg", *args])
        if r.returncode == 0 or "lock" not in r.stderr or time.monotonic() > deadline:
            return r
        time.sleep(2)


def package_state(name):
    r = run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", name])
    return r.stdout.strip() if r.returncode == 0 else ""


def unit_entries(path):
    """[(key, value)] of a unit file's [Service] section, in order."""
    entries, section = [], None
    for line in Path(path).read_text().splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line
        elif section == "[Service]":
            key, _, value = line.partition("=")
            entries.append((key.strip(), value.strip()))
    return entries


def environment_file(path):
    """NAME=value lines as systemd's EnvironmentFile= reads the simple ones."""
    values = {}
    for line in Path(path).read_text().splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        name, _, value = line.partition("=")
        values[name.strip()] = value.strip()
    return values


def set_in_file(path, settings):
    """Sets NAME=value lines in an environment file, replacing the line (or its commented
    form) that names it, appending otherwise; keeps the file's mode and owner."""
    lines = Path(path).read_text().splitlines() if Path(path).exists() else []
    for name, value in settings.items():
        pattern = re.compile(rf"^#?{re.escape(name)}=")
        for i, line in enumerate(lines):
            if pattern.match(line):
                lines[i] = f"{name}={value}"
                break
        else:
            lines.append(f"{name}={value}")
    Path(path).write_text("\n".join(lines) + "\n")


class UnitProcess:
    """The unit's ExecStart with the environment the unit gives it, run as `user`."""

    def __init__(self, unit, specifiers, base_env, user):
        env = dict(base_env)
        files = {}
        umask = 0o022
        for key, value in unit_entries(unit):
            for spec, replacement in specifiers.items():
                value = value.replace(spec, replacement)
            if key == "Environment":
                name, _, setting = value.partition("=")
                env[name] = setting
            elif key == "EnvironmentFile":
                optional = value.startswith("-")
                path = value.lstrip("-")
                if Path(path).exists():
                    files.update(environment_file(path))
                elif not optional:
                    raise AssertionError(f"{unit}: EnvironmentFile {path} does not exist")
            elif key == "ExecStart":
                self.argv = value.split()
            elif key == "UMask":
                umask = int(value, 8)
        env.update(files)  # systemd: files win over Environment=
        self.env = env

        def drop_privileges():
            os.setgroups([])
            os.setgid(user.pw_gid)
            os.setuid(user.pw_uid)
            os.umask(umask)

        self.stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen(self.argv, env=env, stdout=subprocess.PIPE, stderr=self.stderr,
                                        preexec_fn=drop_privileges, cwd="/")
        self.url = None
        line = self.process.stdout.readline().decode()
        match = re.match(r"listening on (http://\S+)", line)
        if not match:
            self.process.wait(timeout=START_LIMIT)
            raise AssertionError(f"{unit}: no 'listening on' line, status {self.process.returncode}: {self.log()}")
        self.url = match.group(1)

    def log(self):
        self.stderr.seek(0)
        return self.stderr.read().decode("utf-8", "replace")[-2000:]

    def stop(self):
        """SIGTERM; the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=45)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                return "still running 45 s after SIGTERM"
        return self.process.returncode


def code_from_outbox(outbox, address):
    for path in sorted(Path(outbox).glob("*.eml"), reverse=True):
        message = email.message_from_bytes(path.read_bytes(), policy=email.policy.default)
        if message["To"] == address:
            match = re.search(r"verification code is (\d{6})\.", message.get_content())
            if match:
                return match.group(1)
    raise AssertionError(f"no code mail to {address} in {outbox}")


def sign_up_and_chat(name, service, outbox, upstream):
    """hoshipal-cli against the service: sign-up with the mailed code, one chat."""
    home = Home()
    try:
        env = home.env(MIRUNEL_PROXY_URL=service.url)
        address = f"{name}@example.com"
        with urllib.request.urlopen(service.url + "/healthz", timeout=30) as r:
            check(r.status == 200, f"{name}: /healthz answered {r.status}")
        status, out, err = home.invoke("proxy_auth_request", {"email": address}, env=env)
        if not check(status == 0, f"{name}: proxy_auth_request failed ({status}): {err.strip()}"):
            return
        code = code_from_outbox(outbox, address)
        status, out, err = home.invoke("proxy_auth_verify_and_store",
                                       {"email": address, "code": code, "password": "package test 1"}, env=env)
        if not check(status == 0, f"{name}: proxy_auth_verify_and_store failed ({status}): {err.strip()}"):
            return
        check(re.fullmatch(r'"[0-9a-f-]{36}"', out.strip()), f"{name}: sign-up answered {out.strip()!r}")
        upstream.reset()
        status, out, err = home.invoke("send_text_message", {"text": "こんばんは"}, env=env)
        if not check(status == 0, f"{name}: send_text_message failed ({status}): {err.strip()}"):
            return
        check(json.loads(out).get("assistant_text") == "echo: こんばんは", f"{name}: the chat answered {out.strip()!r}")
        chats = upstream.log("/v1/chat/completions")
        if check(len(chats) == 1, f"{name}: the upstream saw {len(chats)} chats, expected 1"):
            headers = {k.lower(): v for k, v in chats[0]["headers"]}
            check(headers.get("authorization") == "Bearer " + KEY, f"{name}: the upstream was not given the key")
            check(chats[0]["json"]["model"] == "package-chat", f"{name}: the upstream was asked for "
                  f"{chats[0]['json']['model']!r}, not the configured model")
        print(f"ok: {name}: signed up through hoshipal-cli and chatted once", flush=True)
    finally:
        home.cleanup()


def programs_running():
    """Process ids whose program is the installed hoshipal-service (deleted or not)."""
    pids = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                target = os.readlink(entry / "exe")
            except OSError:
                continue
            if target == PROGRAM or target == PROGRAM + " (deleted)":
                pids.append(int(entry.name))
    return pids


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    desktop_deb, service_deb = sys.argv[1:]
    if os.geteuid() != 0:
        print("skipped: installing packages needs root")
        return 77
    lock = open("/run/lock/hoshipal-package-install-test.lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    present = [p for p in PACKAGES if package_state(p) not in ("", "un", "pn")]
    if present:
        print(f"FAIL: {', '.join(present)} already installed here; this test installs and purges them. "
              f"Remove them first: dpkg --purge {' '.join(PACKAGES)}")
        return 1

    upstream = Upstream()
    started, installed = [], False
    work = Path(tempfile.mkdtemp(prefix="hoshipal-install-"))
    work.chmod(0o755)  # the desktop user's home below it belongs to another user
    try:
        # --- 1. install -----------------------------------------------------------------
        r = dpkg("-i", service_deb, desktop_deb)
        installed = True
        if not check(r.returncode == 0, f"dpkg -i failed: {r.stdout}{r.stderr}"):
            return 1
        for path in INSTALLED_FILES:
            check(os.path.lexists(path), f"{path} is not installed")
        check(os.path.realpath(USER_WANTS) == str(USER_UNIT), f"{USER_WANTS} does not point to {USER_UNIT}")
        mode = CONFIG.stat()
        check((mode.st_mode & 0o777, mode.st_uid, mode.st_gid) == (0o640, 0, 0),
              f"{CONFIG} is {oct(mode.st_mode & 0o777)} {mode.st_uid}:{mode.st_gid}, expected 0640 root:root")
        conffiles = run(["dpkg-query", "-W", "-f=${Conffiles}", "hoshipal-service"]).stdout.split()
        check(str(CONFIG) in conffiles, f"{CONFIG} is not a conffile: {conffiles}")
        for argv in (["systemd-analyze", "verify", SYSTEM_UNIT],
                     ["systemd-analyze", "--user", "verify", USER_UNIT]):
            v = run(argv, env=dict(os.environ, XDG_RUNTIME_DIR=str(work)))
            check(v.returncode == 0 and not v.stderr.strip(), f"{' '.join(map(str, argv))}: {v.stderr.strip()}")
        print("ok: installed: files, conffile, units verified", flush=True)

        upstream.reset()
        base_env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
        settings = {"HOSHIPAL_UPSTREAM_URL": upstream.url, "HOSHIPAL_CHAT_MODEL": "package-chat",
                    "HOSHIPAL_UPSTREAM_API_KEY": KEY,
                    # Port 0: the machine may run other services on 8787.
                    "HOSHIPAL_LISTEN": "127.0.0.1:0"}

        # --- 2a. the system unit, configured in /etc ------------------------------------------
        set_in_file(CONFIG, settings)
        # What StateDirectory= makes before the start.
        STATE.mkdir(mode=0o700)
        os.chown(STATE, NOBODY.pw_uid, NOBODY.pw_gid)
        service = UnitProcess(SYSTEM_UNIT, {}, dict(base_env, STATE_DIRECTORY=str(STATE)), NOBODY)
        started.append(service)
        sign_up_and_chat("system-unit", service, STATE / "outbox", upstream)
        database = STATE / "service.sqlite"
        check(database.exists() and database.stat().st_mode & 0o077 == 0,
              f"the system unit's database {database} is missing or readable by others")
        status = service.stop()
        check(status == 0, f"the system unit's service ended with {status} on SIGTERM: {service.log()}")

        # --- 2b. the user unit, configured in the user's home ----------------------------------
        home = work / "desktop-user"
        (home / ".config" / "hoshipal-service").mkdir(parents=True)
        set_in_file(home / ".config" / "hoshipal-service" / "service.env", settings)
        for path in [home, *home.rglob("*")]:
            os.chown(path, NOBODY.pw_uid, NOBODY.pw_gid)
        specifiers = {"%h": str(home), "%E": str(home / ".config")}
        service = UnitProcess(USER_UNIT, specifiers, dict(base_env, HOME=str(home)), NOBODY)
        started.append(service)
        data = home / ".local" / "share" / "hoshipal-service"
        sign_up_and_chat("user-unit", service, data / "outbox", upstream)
        check((data / "service.sqlite").exists(), f"the user unit's database is not in {data}")
        status = service.stop()
        check(status == 0, f"the user unit's service ended with {status} on SIGTERM: {service.log()}")

        # --- 3. remove, then purge -------------------------------------------------------------
        r = dpkg("--remove", *PACKAGES)
        check(r.returncode == 0, f"dpkg --remove failed: {r.stdout}{r.stderr}")
        check(CONFIG.exists(), f"dpkg --remove removed the configuration file {CONFIG}")
        for path in INSTALLED_FILES:
            if Path(path) != CONFIG:
                check(not os.path.lexists(path), f"{path} is left after dpkg --remove")
        r = dpkg("--purge", *PACKAGES)
        installed = not check(r.returncode == 0, f"dpkg --purge failed: {r.stdout}{r.stderr}")
        for name in PACKAGES:
            check(package_state(name) in ("", "un", "pn"), f"{name} is still known to dpkg: {package_state(name)}")
        for path in (CONFIG.parent, STATE, Path("/var/lib/private/hoshipal-service")):
            check(not path.exists(), f"{path} is left after the purge")
        check(not programs_running(), f"hoshipal-service still runs after the purge: {programs_running()}")
        print("ok: removed (configuration kept), then purged (nothing left)", flush=True)
    except AssertionError as e:
        check(False, str(e))
    finally:
        for service in started:
            service.stop()
        if installed:
            dpkg("--purge", *PACKAGES)
        shutil.rmtree(STATE, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
        clear_keychain_item()
        if upstream.process is not None:
            upstream.process.kill()
            upstream.process.wait()
    if failures:
        print(f"install test: {len(failures)} failure(s)")
        return 1
    print("install test: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
