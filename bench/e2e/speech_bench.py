#!/usr/bin/python3
"""How soon a spoken reply is heard, and how smoothly its utterances follow each other: the
release app in a real window under Xvfb, its commands through the real core, against the fake
VOICEVOX engine with the engine's timing (fake_services.py --voicevox-timing realistic: 30 ms
for the audio query, synthesis 0.2 x the audio's length, one request at a time).

Run through bench/e2e/run.sh speech (it builds the release app and provides the display,
session bus, keyring and sound of scripts/test-env.sh).

The same five-sentence reply is answered by the fake chat service in turns, two ways:
  whole    its marks turned into spaces, so the page finds one utterance: the reply is
           synthesized whole before anything is heard, as before utterances existed (the engine
           pauses at the spaces as at the marks, so the audio is as long)
  chunked  as written: the page speaks it in utterances, each synthesized while the one before
           plays
Figures per reply:
  send -> first audio   the Return key until the reply's first sound reaches the PulseAudio
                        sink (its monitor read in 10 ms chunks)
  largest gap           the page's own record (hoshipalDebug.replyTimes(), read through the web
                        inspector): the longest silence between two utterances that was not in
                        their audio, on the audio clock
  stretch on the sink   how much longer the sound on the sink lasted than the utterances' audio
                        (every gap between utterances and every glitch of the output, summed)
Goals: chunked send -> first audio <= 0.4 x whole; no gap between utterances over 150 ms.
"""

import argparse
import os
import statistics
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness as h  # noqa: E402
from e2e_bench import SinkWatch  # noqa: E402
from harness import fake_services  # noqa: E402

ACCOUNT = ("acct-speech", "speech bench")
# Kana, so that the fake engine gives every mora its own length as a real voice would.
REPLY = ("きょうはとてもいいてんきだね、おさんぽびよりだよ。こうえんのさくらがもうさきはじめているんだって。"
         "おひるはおにぎりをもってでかけようか。かえりにかふぇでゆっくりしようね！")
WHOLE = "".join(" " if ch in "、。！？" else ch for ch in REPLY).strip()


def chat_answer(text):
    return {"status": 200, "body": {"id": "chatcmpl-bench", "object": "chat.completion", "created": 0, "model": "m",
                                    "choices": [{"index": 0, "message": {"role": "assistant", "content": text},
                                                 "finish_reason": "stop"}]}}


class Reader:
    """The page's debug access through the inspector, from one thread at a time."""

    def __init__(self, port):
        self.inspector = h.Inspector(port)
        self.lock = threading.Lock()

    def last_reply(self):
        with self.lock:
            return self.inspector.evaluate("JSON.stringify(hoshipalDebug.replyTimes().slice(-1)[0] ?? null)")

    def audio_ready(self):
        with self.lock:
            return self.inspector.evaluate("JSON.stringify(document.documentElement.dataset.audio ?? null)") == "ready"


def speak(app, fakes, reader, watch, logs, text, name):
    """One reply: answers {first_audio_ms, page_first_ms, gap_ms, stretch_ms, utterances}."""
    fakes.script("proxy", "/v1/chat/completions", chat_answer(text))
    synth_before = len(fakes.log(service="voicevox", path="/synthesis"))
    snap = app.wait_page("the composer", lambda s: s["text-input"] is not None and s["text-input"].enabled)
    app.type_into(snap["text-input"], "talk to me")
    h.wait_until("silence", lambda: watch.quiet_for(0.5), timeout=30, interval=0.05)
    before = reader.last_reply()
    recorder = h.SinkRecorder(logs / f"{name}.raw")
    watch.arm()
    t0 = time.monotonic()
    app.key("Return")
    began = h.wait_until("the reply's sound", watch.started, timeout=60, interval=0.005)

    def ended():
        last = reader.last_reply()
        return last if last is not None and last != before and last["lastEnded"] is not None else None

    times = h.wait_until("the reply's end", ended, timeout=120, interval=0.2)
    samples = recorder.stop()
    synthesized = fakes.log(service="voicevox", path="/synthesis")[synth_before:]
    timelines = [fake_services.query_timeline(e["json"]) for e in synthesized]
    voiced = [t for t, viseme in h.heard_vowels(samples) if viseme is not None]
    first_vowel = next(start for start, _, viseme in timelines[0] if viseme != "closed")
    last_end = max(start + length for start, length, viseme in timelines[-1] if viseme != "closed")
    audio = sum(spans[-1][0] + spans[-1][1] for spans in timelines[:-1]) + last_end - first_vowel
    stretch = (voiced[-1] + 0.02 - voiced[0] - audio) if voiced else float("nan")
    return {"first_audio_ms": (began - t0) * 1000, "page_first_ms": times["firstAudio"] - times["sent"],
            "gap_ms": times["largestGapMs"] or 0.0, "stretch_ms": stretch * 1000, "utterances": times["utterances"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--app", required=True, help="the hoshipal binary")
    parser.add_argument("--runs", type=int, default=5, help="replies per path, after one warm-up of each")
    parser.add_argument("--logs", default=str(ROOT / "build" / "bench-speech"))
    args = parser.parse_args()
    if not h.in_test_env():
        sys.exit("speech bench: run it through bench/e2e/run.sh speech (private display, keyring, sound)")
    logs = h.fresh_dir(args.logs, "logs")
    tmp = h.temp_root()
    wm = h.WindowManager()
    fakes = h.Fakes(logs, voicevox_timing="realistic")
    port = h.free_port()
    app = watch = None
    load_start = os.getloadavg()[0]
    try:
        fakes.call("/__accounts", {"account_id": ACCOUNT[0], "password": ACCOUNT[1]}, service="proxy")
        h.run(["secret-tool", "store", "--label=hoshipal", "service", "hoshipal", "account", "proxy_credentials"],
              input=f'{{"account_id":"{ACCOUNT[0]}","password":"{ACCOUNT[1]}"}}')
        from e2e_test import default_config

        dirs = h.UserDirs(tmp / "user")
        dirs.write_config(default_config(fakes.voicevox))
        app = h.App(args.app, dirs, {"MIRUNEL_PROXY_URL": fakes.proxy, **h.inspector_env(port)}, logs, "app")
        app.place_window()
        app.wait_page("the composer", lambda s: s["send-btn"] is not None and s["send-btn"].enabled,
                      timeout=h.START_TIMEOUT)
        reader = h.wait_until("the inspector", lambda: _connect(port), timeout=h.START_TIMEOUT, interval=0.5)
        h.wait_until("the sound output warmed up", reader.audio_ready, timeout=h.START_TIMEOUT, interval=0.5)
        watch = SinkWatch()
        time.sleep(1.0)  # the monitor's first read may hold old data

        results = {"whole": [], "chunked": []}
        for path, text in (("whole", WHOLE), ("chunked", REPLY)):
            speak(app, fakes, reader, watch, logs, text, f"warmup-{path}")
        for i in range(args.runs):
            for path, text in (("whole", WHOLE), ("chunked", REPLY)):
                r = speak(app, fakes, reader, watch, logs, text, f"{path}-{i + 1}")
                results[path].append(r)
                print(f"{path} {i + 1}: first audio {r['first_audio_ms']:.0f} ms (page {r['page_first_ms']:.0f}), "
                      f"largest gap {r['gap_ms']:.0f} ms, stretch on the sink {r['stretch_ms']:+.0f} ms, "
                      f"{r['utterances']} utterance(s)", file=sys.stderr)

        def med(path, key):
            return statistics.median(r[key] for r in results[path])

        print(f"\n# Speech: send -> first audio and gaps, {args.runs} replies per path "
              "(engine: 30 ms query, synthesis 0.2 x audio, one at a time)\n")
        print("| path | utterances | send -> first audio (median) | min | max | page's first audio (median) "
              "| largest gap (max) | stretch on the sink (max) |")
        print("|---|---|---|---|---|---|---|---|")
        for path in ("whole", "chunked"):
            rs = results[path]
            print(f"| {path} | {rs[0]['utterances']} | {med(path, 'first_audio_ms'):.0f} ms "
                  f"| {min(r['first_audio_ms'] for r in rs):.0f} ms | {max(r['first_audio_ms'] for r in rs):.0f} ms "
                  f"| {med(path, 'page_first_ms'):.0f} ms | {max(r['gap_ms'] for r in rs):.0f} ms "
                  f"| {max(r['stretch_ms'] for r in rs):+.0f} ms |")
        ratio = med("chunked", "first_audio_ms") / med("whole", "first_audio_ms")
        print(f"\nchunked / whole, send -> first audio: {ratio:.2f} (goal <= 0.4); largest gap goal <= 150 ms. "
              f"Load average {load_start:.1f} at the start, {os.getloadavg()[0]:.1f} at the end, "
              f"on {os.cpu_count()} cores.")
    finally:
        if watch is not None:
            watch.stop()
        if app is not None:
            app.stop()
        fakes.stop()
        wm.stop()
        h.clear_keychain_item()


def _connect(port):
    try:
        return Reader(port)
    except (OSError, h.Failure):
        return None


if __name__ == "__main__":
    main()
