#!/usr/bin/env python3
"""Soak run: one `hoshipal-cli serve` answers 10 000 mixed commands against the fake
proxy service and VOICEVOX engine on loopback (tests/fakes/fake_services.py), with
up to --in-flight requests outstanding. It reports the memory of the process over the
run (RSS after a warm-up against RSS at the end), checks that every request got
exactly one answer of the expected kind, and that the database is consistent
afterwards (PRAGMA integrity_check, one session, two rows per answered chat).

Needs the Secret Service (the commands read the stored account), so run it inside
the private session of scripts/test-env.sh:

    cmake --preset release && cmake --build --preset release -j2
    scripts/test-env.sh python3 bench/soak.py --cli build/release/cli/hoshipal-cli

Nothing leaves loopback. Exit status 0 when RSS grew less than --max-growth percent
and every check held; 1 otherwise. Not part of CI: it takes minutes.
"""

import argparse
import base64
import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from collections import Counter
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
FAKES = ROOT / "tests" / "fakes" / "fake_services.py"
APP_ID = "com.ranvelle.hoshipal"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def control(url, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url + path, data=data, method="POST" if data else "GET",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=30) as r:
        return json.loads(r.read() or b"null")


def make_config(fakes):
    return {
        "provider": "open_ai",
        "openai": {"api_key": "", "chat_model": "gpt-4.1-mini", "transcription_model": "gpt-4o-mini-transcribe",
                   "base_url": fakes["proxy"]},
        "grok": {"api_key": "", "chat_model": "grok-2-latest", "base_url": "https://api.x.ai"},
        "tts": {"engine": "voicevox", "base_url": fakes["voicevox"], "voice": "3", "rate": 180},
        "memory": {"enabled": True, "max_recent_turns": 12},
    }


def command_mix(cfg, rng, only=None):
    """Yields (command, args, expected) forever; expected is "ok" or "error". `only`
    restricts the mix to the named commands (to find which one holds memory)."""
    audio = base64.b64encode("こんにちは".encode()).decode()
    mix = [
        (20, lambda i: ("get_config", {}, "ok")),
        (5, lambda i: ("save_config", {"cfg": dict(cfg, memory={"enabled": i % 2 == 0, "max_recent_turns": 12})}, "ok")),
        (10, lambda i: ("proxy_get_account_status", {}, "ok")),
        (25, lambda i: ("send_text_message", {"text": f"message {i} " + "あ" * (i % 50)}, "ok")),
        (10, lambda i: ("generate_tts_audio", {"text": f"音声 {i}"}, "ok")),
        (10, lambda i: ("transcribe_audio", {"req": {"audio_base64": audio, "mime_type": "audio/webm"}}, "ok")),
        (8, lambda i: ("proxy_validate_stored", {}, "ok")),
        (5, lambda i: ("proxy_auth_request", {"email": f"user{i}@example.com"}, "ok")),
        (2, lambda i: ("no_such_command", {}, "error")),
        (3, lambda i: ("send_text_message", {"text": 42}, "error")),
        (2, lambda i: ("transcribe_audio", {"req": {"audio_base64": "not base64", "mime_type": "audio/webm"}},
                       "error")),
    ]
    if only:
        mix = [(w, m) for w, m in mix if m(0)[0] in only]
        if not mix:
            sys.exit(f"soak: no command of the mix is in {sorted(only)}")
    weights = [w for w, _ in mix]
    makers = [m for _, m in mix]
    i = 0
    while True:
        i += 1
        yield rng.choices(makers, weights)[0](i)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cli", default=str(ROOT / "build" / "release" / "cli" / "hoshipal-cli"))
    parser.add_argument("--commands", type=int, default=10_000)
    parser.add_argument("--in-flight", type=int, default=32)
    parser.add_argument("--warm-up", type=int, default=1_000, help="answers before the RSS baseline is taken")
    parser.add_argument("--max-growth", type=float, default=10.0, help="allowed RSS growth in percent")
    parser.add_argument("--max-seconds", type=float, default=1800.0, help="the whole run's bound")
    parser.add_argument("--seed", type=int, default=8)
    parser.add_argument("--only", default="", help="comma-separated commands: run only these (diagnosis)")
    args = parser.parse_args()
    if not os.access(args.cli, os.X_OK):
        sys.exit(f"soak: {args.cli} is not an executable hoshipal-cli (build it first, or pass --cli)")

    tmp = Path(tempfile.mkdtemp(prefix="hoshipal-soak-"))
    home = tmp / "home"
    home.mkdir()
    env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"),
               XDG_DATA_HOME=str(home / ".local" / "share"), XDG_CACHE_HOME=str(home / ".cache"))
    env.pop("MIRUNEL_PROXY_URL", None)
    fakes_process = subprocess.Popen([sys.executable, str(FAKES)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    serve = None
    failures = []
    try:
        fakes = json.loads(fakes_process.stdout.readline())
        cfg = make_config(fakes)
        (home / ".config" / APP_ID).mkdir(parents=True)
        (home / ".config" / APP_ID / "config.json").write_text(json.dumps(cfg, indent=2))
        control(fakes["control"], "/__accounts", {"service": "proxy", "account_id": "soak-account",
                                                  "password": "soak-password"})

        serve = subprocess.Popen([args.cli, "serve"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        slots = threading.Semaphore(args.in_flight)
        answers = {}
        expected = {}
        lock = threading.Lock()
        samples = []  # (answers so far, RSS KiB)
        done = threading.Event()
        baseline = {}

        def read_answers():
            for raw in serve.stdout:
                answer = json.loads(raw)
                with lock:
                    answers.setdefault(answer["id"], []).append(answer)
                    count = len(answers)
                if count == args.warm_up:
                    baseline["rss"] = rss_kib(serve.pid)
                slots.release()
            done.set()

        def sample_rss():
            while not done.wait(0.5):
                try:
                    with lock:
                        count = len(answers)
                    samples.append((count, rss_kib(serve.pid)))
                except OSError:
                    return

        reader = threading.Thread(target=read_answers, daemon=True)
        reader.start()
        threading.Thread(target=sample_rss, daemon=True).start()
        stderr_text = []
        threading.Thread(target=lambda: stderr_text.append(serve.stderr.read().decode("utf-8", "replace")),
                         daemon=True).start()

        # One account for the whole run, stored the way the page logs in.
        serve.stdin.write(json.dumps({"id": "login", "cmd": "proxy_login_with_validation",
                                      "args": {"accountId": "soak-account", "password": "soak-password"}}).encode()
                          + b"\n")
        serve.stdin.flush()
        slots.acquire()
        deadline = time.monotonic() + args.max_seconds
        while "login" not in answers:
            if time.monotonic() > deadline or serve.poll() is not None:
                sys.exit("soak: the login never answered")
            time.sleep(0.05)
        if "ok" not in answers["login"][0]:
            sys.exit(f"soak: login failed: {answers['login'][0]}")

        started = time.monotonic()
        mix = command_mix(cfg, random.Random(args.seed), set(filter(None, args.only.split(","))))
        sent = Counter()
        for i in range(args.commands):
            while not slots.acquire(timeout=1.0):
                if time.monotonic() > deadline:
                    failures.append(f"the run passed its bound of {args.max_seconds:.0f} s")
                    break
            if failures:
                break
            command, cmd_args, outcome = next(mix)
            expected[i] = (command, outcome)
            sent[command] += 1
            serve.stdin.write(json.dumps({"id": i, "cmd": command, "args": cmd_args}, ensure_ascii=False).encode()
                              + b"\n")
            serve.stdin.flush()
        while len(answers) < len(expected) + 1 and time.monotonic() < deadline and serve.poll() is None:
            time.sleep(0.1)
        final_rss = rss_kib(serve.pid) if serve.poll() is None else 0
        elapsed = time.monotonic() - started
        serve.stdin.close()
        status = serve.wait(60)
        reader.join(10)

        # Every request answered once, with the kind of answer it should get.
        outcomes = Counter()
        for i, (command, outcome) in expected.items():
            got = answers.get(i, [])
            if len(got) != 1:
                failures.append(f"request {i} ({command}) got {len(got)} answers")
                continue
            kind = "ok" if "ok" in got[0] else "error"
            outcomes[(command, kind)] += 1
            if kind != outcome:
                failures.append(f"request {i} ({command}) answered {got[0]}")
        if status != 0:
            failures.append(f"hoshipal-cli serve exited with {status}")
        if stderr_text and stderr_text[0]:
            failures.append(f"hoshipal-cli serve wrote to stderr: {stderr_text[0][:500]}")

        # The database: intact, one session, both rows of every answered chat.
        db_file = home / ".local" / "share" / APP_ID / "hoshipal.sqlite"
        db = sqlite3.connect(db_file)
        integrity = db.execute("PRAGMA integrity_check").fetchone()[0]
        sessions = db.execute("SELECT COUNT(*) FROM sessions").fetchone()[0]
        users = db.execute("SELECT COUNT(*) FROM messages WHERE role = 'user'").fetchone()[0]
        assistants = db.execute("SELECT COUNT(*) FROM messages WHERE role = 'assistant'").fetchone()[0]
        db.close()
        chats = outcomes[("send_text_message", "ok")]
        if integrity != "ok":
            failures.append(f"integrity_check: {integrity}")
        if sessions != 1 or users != chats or assistants != chats:
            failures.append(f"rows: {sessions} sessions, {users} user and {assistants} assistant messages "
                            f"for {chats} answered chats")

        peak = max((rss for _, rss in samples), default=0)
        base = baseline.get("rss", 0)
        growth = (final_rss - base) / base * 100 if base else float("nan")
        if not base or growth >= args.max_growth:
            failures.append(f"RSS grew {growth:.1f} % (limit {args.max_growth} %)")

        print(f"commands: {len(expected)} in {elapsed:.1f} s ({len(expected) / elapsed:.0f}/s), "
              f"{args.in_flight} in flight")
        print("by command: " + ", ".join(f"{c} {n}" for c, n in sorted(sent.items())))
        print(f"RSS: {base / 1024:.1f} MiB after {args.warm_up} answers, {final_rss / 1024:.1f} MiB at the end, "
              f"peak {peak / 1024:.1f} MiB; growth {growth:+.1f} %")
        print(f"database: integrity {integrity}, {sessions} session, {users} user + {assistants} assistant rows, "
              f"{db_file.stat().st_size / 1024:.0f} KiB")
        for failure in failures[:20]:
            print("FAILED:", failure)
        print("soak: " + ("ok" if not failures else f"{len(failures)} failures"))
        return 0 if not failures else 1
    finally:
        if serve is not None and serve.poll() is None:
            serve.kill()
            serve.wait()
        fakes_process.stdin.close()
        try:
            fakes_process.wait(10)
        except subprocess.TimeoutExpired:
            fakes_process.kill()
        subprocess.run(["secret-tool", "clear", "service", "hoshipal", "account", "proxy_credentials"],
                       capture_output=True)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
