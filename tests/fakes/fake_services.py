#!/usr/bin/env python3
"""Loopback stand-ins for the chat proxy service and the VOICEVOX engine.

Python 3 standard library only. Every server binds 127.0.0.1; port 0 (the default)
picks a free port. When all servers listen, one JSON line goes to stdout:

    {"proxy": "http://127.0.0.1:P", "voicevox": "http://127.0.0.1:Q",
     "control": "http://127.0.0.1:C", "pid": 1234}

The process then serves until it is killed (SIGTERM/SIGINT) or, when its stdin is a
pipe, until that pipe closes (so a test runner that dies takes the fakes with it;
stdin from a terminal or /dev/null is ignored).

Options: --host (default 127.0.0.1), --proxy-port, --voicevox-port, --control-port,
--voicevox-timing instant|realistic (the engine's timing after a /__reset; default instant).

Proxy service (Basic auth is checked against the registered accounts; 401 otherwise)
    POST /auth/request            JSON {"email": s}; issues the current code for it
                                  (default "123456", see /__config) -> {"ok": true}
    POST /auth/verify             JSON {"code", "email", "password"}; a right code creates
                                  the account -> {"ok": true, "accountId": id} (ids are
                                  "acct-1", "acct-2", ... unless /__config sets
                                  "next_account_id"); a wrong code -> {"ok": false}
    POST /auth/validate           Basic auth; accepted -> {"ok": true, "accountId": user}
    POST /v1/chat/completions     Basic auth; OpenAI-shaped reply whose content is
                                  "echo: " + the last "user" message's content
    POST /v1/audio/transcriptions Basic auth; multipart form (model, file, response_format);
                                  the transcript is the file's bytes when they are UTF-8
                                  text, else the configured "transcript"; plain text when
                                  response_format is "text", else {"text": ...}
VOICEVOX engine (no auth), with timing "instant" (the default):
    POST /audio_query?text=..&speaker=..   -> an audio query JSON (422 without text/speaker)
    POST /synthesis?speaker=..             JSON body (the query) -> audio/wav, a 0.8 s
                                           24 kHz mono 16-bit tone with a syllable-like
                                           envelope (422 without speaker or JSON body)
  and with timing "realistic", the way a VOICEVOX engine on a CPU answers:
    POST /audio_query   takes 30 ms; one mora per letter: a kana gets its own consonant and
                        vowel (ん "N", っ "cl", ー the vowel before, small ゃゅょぁぃぅぇぉ
                        join the mora before), any other letter or digit "k" and a vowel
                        picked from its code; consonants 0.04-0.06 s, vowels 0.09-0.13 s;
                        each run of punctuation or white space ends an accent phrase with a
                        0.3 s "pau" mora (none after the last phrase); a phrase ending in
                        ?/？ is interrogative. prePhonemeLength and postPhonemeLength 0.1.
    POST /synthesis     renders exactly the timeline of the query it is given (see
                        query_timeline: the lengths of the core's speech timeline): every
                        vowel a steady tone of its own frequency (VOWEL_TONES), everything
                        else silence, so a recording shows which vowel sounds when. It
                        answers 0.2 x the audio's length after it started, and serves one
                        request at a time, as the engine does (422 for a query it cannot
                        read).

Control API. Served on the control URL for both services (select one with the query
parameter or JSON key "service": "proxy" | "voicevox"; the log and /__reset cover both
when none is given) and on each service's own URL for that service alone. Control
requests are never logged.
    GET  /__log        -> [entry, ...] in arrival order; entry = {"seq", "service",
                          "method", "target" (raw request target), "path", "query"
                          (raw), "params" ({name: [values]}), "headers" ([[name, value],
                          ...] as received), "body" (text) or "body_base64" (binary),
                          "body_size", "json" (when the body parses as JSON), "parts"
                          (multipart: [{"name", "filename", "content_type", "headers",
                          "data" or "data_base64", "size"}]), "status" (the answer sent,
                          null when the connection was closed or hung)}
    POST /__reset      clears logs, scripts, accounts, codes and /__config settings
    POST /__script     {"service"?, "path": "/v1/chat/completions", "method"?: "POST",
                        "responses": [answer, ...]}: the next requests to that path are
                        answered by these, in order, then normal handling resumes.
                        answer = {"status": 200, "body": text or any JSON value,
                        "body_base64"?: s, "content_type"?: s, "headers"?: {name: value},
                        "delay_ms"?: n, "close_connection"?: bool (drop the connection
                        without answering; libcurl resends once on a fresh connection
                        when a reused one dies unanswered, so give it "times": 2 to
                        make the failure reach the caller), "invalid_json"?: bool (body "{not json",
                        content type JSON), "hang"?: bool (never answer until /__reset
                        or exit), "times"?: n (use this answer n times), "sticky"?: bool
                        (keep answering with it)}
    POST /__accounts   {"account_id": s, "password": s} registers an account
    GET  /__accounts   -> {account_id: password}
    GET  /__codes      -> {email: code} for every /auth/request received
    POST /__config     {"code"?: s, "next_account_id"?: s, "require_auth"?: bool,
                        "transcript"?: s, "delay_ms"?: n (added before every normal
                        answer of that service), "timing"?: "instant" | "realistic"
                        (the VOICEVOX engine's, see above)}
    GET  /__health     -> {"ok": true}
"""

import argparse
import array
import base64
import json
import math
import os
import signal
import socket
import stat
import struct
import sys
import threading
import time
from email.parser import BytesParser
from email.policy import HTTP as HTTP_POLICY
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs

SERVICES = ("proxy", "voicevox")
DEFAULT_CODE = "123456"
DEFAULT_TRANSCRIPT = "こんにちは"
TIMINGS = ("instant", "realistic")
DEFAULT_TIMING = ["instant"]  # --voicevox-timing


def make_tone_wav(seconds=0.8, rate=24000, freq=220.0):
    """A 16-bit mono PCM WAV: a tone whose loudness rises and falls like syllables."""
    count = int(seconds * rate)
    frames = bytearray()
    for i in range(count):
        t = i / rate
        # Fade in and out over 50 ms, with a 4 Hz syllable swell in between.
        edge = min(1.0, t / 0.05, (seconds - t) / 0.05)
        swell = 0.55 + 0.45 * math.sin(2 * math.pi * 4.0 * t - math.pi / 2)
        value = 0.6 * edge * swell * math.sin(2 * math.pi * freq * t)
        frames += struct.pack("<h", int(max(-1.0, min(1.0, value)) * 32767))
    header = b"RIFF" + struct.pack("<I", 36 + len(frames)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16)
    header += b"data" + struct.pack("<I", len(frames))
    return header + bytes(frames)


TONE_WAV = make_tone_wav()

# ------------------------------------------------------- the realistic engine's speech

QUERY_SECONDS = 0.03
SYNTHESIS_SHARE = 0.2  # of the audio's length
PAUSE_SECONDS = 0.3
EDGE_SECONDS = 0.1  # prePhonemeLength and postPhonemeLength
UPSPEAK_SECONDS = 0.15  # the rise the engine adds to a question's last voiced mora
VOWEL_LENGTHS = {"a": 0.13, "i": 0.09, "u": 0.09, "e": 0.11, "o": 0.12, "N": 0.09, "cl": 0.08}
# The tone each vowel sounds in: far enough apart (and from each other's overtones) to be
# told apart in 30 ms of a 16 kHz recording.
VOWEL_TONES = {"a": 440.0, "i": 620.0, "u": 780.0, "e": 1010.0, "o": 1270.0}
VISEMES = {"a": "aa", "i": "ih", "u": "ou", "e": "ee", "o": "oh"}
PAUSE_MARKS = set("、。，．！？!?,.…‥「」『』（）()・:;：；")

KANA_ROWS = {  # consonant -> the kana of a, i, u, e, o (a space where the row has none)
    "": "あいうえお", "k": "かきくけこ", "g": "がぎぐげご", "s": "さしすせそ", "z": "ざじずぜぞ",
    "t": "たちつてと", "d": "だぢづでど", "n": "なにぬねの", "h": "はひふへほ", "b": "ばびぶべぼ",
    "p": "ぱぴぷぺぽ", "m": "まみむめも", "y": "や ゆ よ", "r": "らりるれろ", "w": "わ   を",
}
KANA = {kana: (consonant or None, "aiueo"[i]) for consonant, row in KANA_ROWS.items()
        for i, kana in enumerate(row) if kana != " "}
KANA["を"] = (None, "o")
SMALL_VOWELS = {"ぁ": "a", "ぃ": "i", "ぅ": "u", "ぇ": "e", "ぉ": "o", "ゃ": "a", "ゅ": "u", "ょ": "o", "ゎ": "a"}


def hiragana(ch):
    """Katakana as hiragana; anything else unchanged."""
    return chr(ord(ch) - 0x60) if "ァ" <= ch <= "ヶ" else ch


def mora(text, consonant, vowel, index):
    consonant_length = None if consonant is None else 0.04 + 0.01 * (index % 3)
    return {"text": text, "consonant": consonant, "consonant_length": consonant_length, "vowel": vowel,
            "vowel_length": VOWEL_LENGTHS[vowel], "pitch": 0.0 if vowel == "cl" else round(5.6 + 0.05 * (index % 4), 2)}


def realistic_query(text):
    """The audio query of `text`, shaped and timed like the engine's (see the module text)."""
    phrases, moras = [], []

    def end_phrase(mark):
        if moras:
            phrases.append({"moras": list(moras), "accent": 1, "pause_mora": mark,
                            "is_interrogative": False})
            moras.clear()

    for ch in text:
        kana = hiragana(ch)
        if ch.isspace() or ch in PAUSE_MARKS:
            if moras:
                question = ch in "?？"
                end_phrase({"text": "、", "consonant": None, "consonant_length": None, "vowel": "pau",
                            "vowel_length": PAUSE_SECONDS, "pitch": 0.0})
                phrases[-1]["is_interrogative"] = question
            continue
        if kana in SMALL_VOWELS and moras and moras[-1]["vowel"] in VISEMES:
            moras[-1]["text"] += ch
            moras[-1]["vowel"] = SMALL_VOWELS[kana]
            moras[-1]["vowel_length"] = VOWEL_LENGTHS[SMALL_VOWELS[kana]]
            continue
        index = len(moras)
        if kana == "ん":
            moras.append(mora(ch, None, "N", index))
        elif kana == "っ":
            moras.append(mora(ch, None, "cl", index))
        elif ch == "ー" and moras and moras[-1]["vowel"] in VISEMES:
            moras.append(mora(ch, None, moras[-1]["vowel"], index))
        elif kana in KANA or kana in SMALL_VOWELS:
            consonant, vowel = KANA.get(kana, (None, SMALL_VOWELS.get(kana)))
            moras.append(mora(ch, consonant, vowel, index))
        elif ch.isalnum():
            moras.append(mora(ch, "k", "aiueo"[ord(ch) % 5], index))
    end_phrase(None)
    # The engine drops the pause after the last phrase.
    if phrases:
        phrases[-1]["pause_mora"] = None
    return {"accent_phrases": phrases, "speedScale": 1.0, "pitchScale": 0.0, "intonationScale": 1.0,
            "volumeScale": 1.0, "prePhonemeLength": EDGE_SECONDS, "postPhonemeLength": EDGE_SECONDS,
            "pauseLength": None, "pauseLengthScale": 1.0, "outputSamplingRate": 24000,
            "outputStereo": False, "kana": text}


def query_timeline(query):
    """[(start s, duration s, viseme)] of the audio the engine renders from `query`: the leading
    silence, each mora's consonant and vowel, a question's rise, each phrase's pause, the trailing
    silence, all divided by speedScale; spans of no length left out. Consonants, "N", "cl" and
    pauses are "closed". Raises ValueError (or KeyError, TypeError) on a query of another shape."""
    speed = float(query["speedScale"])
    if not speed > 0:
        raise ValueError("speedScale must be positive")
    pause_length = query.get("pauseLength")
    pause_scale = query.get("pauseLengthScale")
    pause_scale = 1.0 if pause_scale is None else float(pause_scale)
    spans, at = [], [0.0]

    def add(seconds, viseme):
        seconds = float(seconds) / speed
        if seconds < 0 or not math.isfinite(seconds):
            raise ValueError("lengths must be finite and not negative")
        if seconds > 0:
            spans.append((at[0], seconds, viseme))
            at[0] += seconds

    add(query["prePhonemeLength"], "closed")
    for phrase in query["accent_phrases"]:
        moras = phrase["moras"]
        for m in moras:
            add(m.get("consonant_length") or 0.0, "closed")
            add(m["vowel_length"], VISEMES.get(m["vowel"].lower(), "closed"))
        if phrase.get("is_interrogative") and moras and (moras[-1].get("pitch") or 0) > 0:
            add(UPSPEAK_SECONDS, VISEMES.get(moras[-1]["vowel"].lower(), "closed"))
        pause = phrase.get("pause_mora")
        if pause is not None:
            length = pause["vowel_length"] if pause_length is None else pause_length
            add(pause.get("consonant_length") or 0.0, "closed")
            add(float(length) * pause_scale, "closed")
    add(query["postPhonemeLength"], "closed")
    return spans


TONE_TABLES = {}  # (viseme, rate) -> 2 s of its tone as 16-bit samples, made on first use


def tone_table(viseme, rate):
    tone = TONE_TABLES.get((viseme, rate))
    if tone is None:
        freq = VOWEL_TONES[next(k for k, v in VISEMES.items() if v == viseme)]
        tone = array.array("h", (int(0.5 * 32767 * math.sin(2 * math.pi * freq * i / rate)) for i in range(2 * rate)))
        TONE_TABLES[(viseme, rate)] = tone
    return tone


def render_timeline(spans, rate=24000):
    """A 16-bit mono PCM WAV of `spans`: each vowel its tone with 5 ms edges, silence elsewhere."""
    total = round(sum(d for _, d, _ in spans) * rate) if spans else 0
    samples = array.array("h", bytes(2 * total))
    fade = int(0.005 * rate)
    for start, duration, viseme in spans:
        if viseme == "closed":
            continue
        first, last = round(start * rate), min(total, round((start + duration) * rate))
        tone = tone_table(viseme, rate)
        n = min(last - first, len(tone))
        samples[first:first + n] = tone[:n]
        for i in range(min(fade, n)):
            samples[first + i] = int(samples[first + i] * i / fade)
            samples[first + n - 1 - i] = int(samples[first + n - 1 - i] * i / fade)
    if sys.byteorder != "little":
        samples.byteswap()
    frames = samples.tobytes()
    header = b"RIFF" + struct.pack("<I", 36 + len(frames)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16)
    header += b"data" + struct.pack("<I", len(frames))
    return header + frames


ENGINE_LOCK = threading.Lock()  # the engine synthesizes one request at a time


def realistic_synthesis(query):
    """The WAV of `query`, answered 0.2 x its length after this request's turn began."""
    spans = query_timeline(query)
    rate = int(query.get("outputSamplingRate") or 24000)
    if not 8000 <= rate <= 48000:
        raise ValueError("outputSamplingRate out of range")
    for viseme in VISEMES.values():
        tone_table(viseme, rate)  # made once, outside the engine's time
    with ENGINE_LOCK:
        began = time.monotonic()
        wav = render_timeline(spans, rate)
        seconds = (len(wav) - 44) / (2 * rate)
        time.sleep(max(0.0, began + SYNTHESIS_SHARE * seconds - time.monotonic()))
    return wav



class ServiceState:
    """Everything one fake service remembers; guarded by `lock`."""

    def __init__(self, name):
        self.name = name
        self.lock = threading.Lock()
        self.wake = threading.Condition(self.lock)  # hung handlers wait here
        self.generation = 0  # bumped by /__reset so hung handlers let go
        with self.lock:
            self.reset_locked()

    def reset_locked(self):
        self.log = []
        self.scripts = {}  # (method, path) -> [answer, ...]
        self.accounts = {}
        self.codes = {}
        self.account_counter = 0
        self.config = {"code": DEFAULT_CODE, "next_account_id": None, "require_auth": True,
                       "transcript": DEFAULT_TRANSCRIPT, "delay_ms": 0, "timing": DEFAULT_TIMING[0]}
        self.generation += 1
        self.wake.notify_all()


STATES = {name: ServiceState(name) for name in SERVICES}
SEQ_LOCK = threading.Lock()
SEQ = [0]
SHUTTING_DOWN = threading.Event()


def next_seq():
    with SEQ_LOCK:
        SEQ[0] += 1
        return SEQ[0]


def describe_bytes(data, text_key, b64_key, out):
    try:
        out[text_key] = data.decode("utf-8")
    except UnicodeDecodeError:
        out[b64_key] = base64.b64encode(data).decode("ascii")


def parse_multipart(content_type, body):
    """Splits a multipart/form-data body into its parts, in order."""
    message = BytesParser(policy=HTTP_POLICY).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    if not message.is_multipart():
        return None
    parts = []
    for part in message.iter_parts():
        data = part.get_payload(decode=True) or b""
        entry = {
            "name": part.get_param("name", header="content-disposition"),
            "filename": part.get_filename(),
            "content_type": part.get("Content-Type"),
            "headers": [[k, str(v)] for k, v in part.items()],
            "size": len(data),
        }
        describe_bytes(data, "data", "data_base64", entry)
        parts.append(entry)
    return parts


def check_basic(state, headers):
    """Returns the account id when the Basic credentials match a registered account."""
    value = headers.get("Authorization", "")
    if not value.startswith("Basic "):
        return None
    try:
        user, _, password = base64.b64decode(value[6:], validate=True).decode("utf-8").partition(":")
    except (ValueError, UnicodeDecodeError):
        return None
    with state.lock:
        if state.accounts.get(user) == password and user in state.accounts:
            return user
    return None


class Answer:
    def __init__(self, status=200, body=b"", content_type="application/json", headers=None):
        self.status = status
        self.body = body
        self.content_type = content_type
        self.headers = headers or {}


def json_answer(value, status=200):
    return Answer(status, json.dumps(value, ensure_ascii=False).encode("utf-8"))


def unauthorized():
    answer = json_answer({"error": "Unauthorized"}, 401)
    answer.headers["WWW-Authenticate"] = 'Basic realm="proxy"'
    return answer


def loads_object(body):
    try:
        value = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    return value if isinstance(value, dict) else None


# ---------------------------------------------------------------- proxy service

def proxy_answer(state, req):
    path, headers, body = req["path"], req["headers_map"], req["raw_body"]
    with state.lock:
        require_auth = state.config["require_auth"]
    if req["method"] != "POST":
        return json_answer({"error": "method not allowed"}, 405)

    if path == "/auth/request":
        value = loads_object(body)
        if value is None or not isinstance(value.get("email"), str):
            return json_answer({"error": "email required"}, 400)
        with state.lock:
            state.codes[value["email"]] = state.config["code"]
        return json_answer({"ok": True})

    if path == "/auth/verify":
        value = loads_object(body)
        if value is None or not all(isinstance(value.get(k), str) for k in ("code", "email", "password")):
            return json_answer({"error": "code, email and password required"}, 400)
        with state.lock:
            if state.codes.get(value["email"]) != value["code"]:
                return json_answer({"ok": False, "error": "invalid code"})
            del state.codes[value["email"]]
            account_id = state.config["next_account_id"]
            state.config["next_account_id"] = None
            if account_id is None:
                state.account_counter += 1
                account_id = "acct-%d" % state.account_counter
            state.accounts[account_id] = value["password"]
        return json_answer({"ok": True, "accountId": account_id})

    if path == "/auth/validate":
        user = check_basic(state, headers)
        if user is None:
            return unauthorized()
        return json_answer({"ok": True, "accountId": user})

    if path == "/v1/chat/completions":
        if require_auth and check_basic(state, headers) is None:
            return unauthorized()
        value = loads_object(body)
        if value is None or not isinstance(value.get("messages"), list):
            return json_answer({"error": {"message": "messages required"}}, 400)
        last_user = ""
        for message in value["messages"]:
            if isinstance(message, dict) and message.get("role") == "user":
                last_user = message.get("content") if isinstance(message.get("content"), str) else ""
        return json_answer({
            "id": "chatcmpl-fake-%d" % req["seq"],
            "object": "chat.completion",
            "created": int(time.time()),
            "model": value.get("model"),
            "choices": [{"index": 0, "message": {"role": "assistant", "content": "echo: " + last_user},
                         "finish_reason": "stop"}],
            "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
        })

    if path == "/v1/audio/transcriptions":
        if require_auth and check_basic(state, headers) is None:
            return unauthorized()
        parts = req.get("parts")
        if parts is None:
            return json_answer({"error": {"message": "multipart form required"}}, 400)
        fields = {p["name"]: p for p in parts}
        if "file" not in fields or "model" not in fields:
            return json_answer({"error": {"message": "model and file required"}}, 400)
        file_part = fields["file"]
        with state.lock:
            transcript = file_part["data"] if "data" in file_part else state.config["transcript"]
        if fields.get("response_format", {}).get("data") == "text":
            return Answer(200, transcript.encode("utf-8"), "text/plain; charset=utf-8")
        return json_answer({"text": transcript})

    return json_answer({"error": "not found"}, 404)


# ---------------------------------------------------------------- VOICEVOX engine

def missing(loc):
    return json_answer({"detail": [{"loc": loc, "msg": "field required", "type": "value_error.missing"}]}, 422)


def voicevox_answer(state, req):
    path, params = req["path"], req["params"]
    if req["method"] != "POST":
        return json_answer({"detail": "Method Not Allowed"}, 405)
    if path == "/audio_query":
        if "text" not in params:
            return missing(["query", "text"])
        if "speaker" not in params:
            return missing(["query", "speaker"])
        try:
            int(params["speaker"][0])
        except ValueError:
            return json_answer({"detail": [{"loc": ["query", "speaker"], "msg": "value is not a valid integer",
                                            "type": "type_error.integer"}]}, 422)
        text = params["text"][0]
        with state.lock:
            realistic = state.config["timing"] == "realistic"
        if realistic:
            time.sleep(QUERY_SECONDS)
            return json_answer(realistic_query(text))
        return json_answer({
            "accent_phrases": [{"moras": [{"text": ch, "consonant": None, "consonant_length": None,
                                           "vowel": "a", "vowel_length": 0.1, "pitch": 5.5} for ch in text[:32]],
                                "accent": 1, "pause_mora": None, "is_interrogative": text.endswith("?")}],
            "speedScale": 1.0, "pitchScale": 0.0, "intonationScale": 1.0, "volumeScale": 1.0,
            "prePhonemeLength": 0.1, "postPhonemeLength": 0.1, "outputSamplingRate": 24000,
            "outputStereo": False, "kana": text,
        })
    if path == "/synthesis":
        if "speaker" not in params:
            return missing(["query", "speaker"])
        query = loads_object(req["raw_body"])
        if query is None:
            return missing(["body"])
        with state.lock:
            realistic = state.config["timing"] == "realistic"
        if not realistic:
            return Answer(200, TONE_WAV, "audio/wav")
        try:
            return Answer(200, realistic_synthesis(query), "audio/wav")
        except (KeyError, TypeError, ValueError, AttributeError) as error:
            return json_answer({"detail": [{"loc": ["body"], "msg": "not an audio query: %s" % error,
                                            "type": "value_error"}]}, 422)
    return json_answer({"detail": "Not Found"}, 404)


HANDLERS = {"proxy": proxy_answer, "voicevox": voicevox_answer}


# ---------------------------------------------------------------- control API

def control_answer(states, method, path, params, body):
    """`states`: the services this control request addresses."""
    value = loads_object(body) if body else {}
    if body and value is None:
        return json_answer({"error": "control body must be a JSON object"}, 400)
    if value and "service" in value:
        if value["service"] not in STATES:
            return json_answer({"error": "unknown service"}, 400)
        states = [STATES[value["service"]]]
    if path == "/__health":
        return json_answer({"ok": True})
    if path == "/__log" and method == "GET":
        entries = []
        for state in states:
            with state.lock:
                entries.extend(dict(e) for e in state.log)
        entries.sort(key=lambda e: e["seq"])
        return json_answer(entries)
    if path == "/__reset" and method == "POST":
        for state in states:
            with state.lock:
                state.reset_locked()
        return json_answer({"ok": True})
    if len(states) != 1:
        return json_answer({"error": "name the service (\"proxy\" or \"voicevox\")"}, 400)
    state = states[0]
    if path == "/__script" and method == "POST":
        if not isinstance(value.get("path"), str) or not isinstance(value.get("responses"), list):
            return json_answer({"error": "path and responses required"}, 400)
        queue = []
        for answer in value["responses"]:
            if not isinstance(answer, dict):
                return json_answer({"error": "each response must be an object"}, 400)
            queue.extend(dict(answer) for _ in range(max(1, int(answer.get("times", 1)))))
        with state.lock:
            state.scripts.setdefault((value.get("method", "POST"), value["path"]), []).extend(queue)
        return json_answer({"ok": True})
    if path == "/__accounts":
        with state.lock:
            if method == "POST":
                if not isinstance(value.get("account_id"), str) or not isinstance(value.get("password"), str):
                    return json_answer({"error": "account_id and password required"}, 400)
                state.accounts[value["account_id"]] = value["password"]
                return json_answer({"ok": True})
            return json_answer(dict(state.accounts))
    if path == "/__codes" and method == "GET":
        with state.lock:
            return json_answer(dict(state.codes))
    if path == "/__config" and method == "POST":
        with state.lock:
            if "timing" in value and value["timing"] not in TIMINGS:
                return json_answer({"error": "timing is \"instant\" or \"realistic\""}, 400)
            for key in ("code", "next_account_id", "require_auth", "transcript", "delay_ms", "timing"):
                if key in value:
                    state.config[key] = value[key]
            return json_answer(dict(state.config))
    return json_answer({"error": "unknown control call"}, 404)


# ---------------------------------------------------------------- HTTP plumbing

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, so the client's connection reuse is exercised
    server_version = "FakeServices/1.0"
    sys_version = ""

    def log_message(self, format, *args):  # noqa: A002 - quiet: the log is in memory
        pass

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def do_DELETE(self):
        self.handle_any()

    def do_HEAD(self):
        self.handle_any()

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            return b"".join(chunks)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def handle_any(self):
        body = self.read_body()
        # The raw target from the request line: the handler folds a leading "//" in
        # self.path, and tests must see doubled slashes exactly as they were sent.
        words = self.requestline.split()
        target = words[1] if len(words) >= 2 else self.path
        path, _, query = target.partition("?")
        path = path.split("#", 1)[0]
        params = parse_qs(query, keep_blank_values=True)
        service = self.server.service  # None on the control server

        if service is None or path.startswith("/__"):
            if service is None:
                names = params.get("service", [])
                if names and names[0] not in STATES:
                    return self.send(json_answer({"error": "unknown service"}, 400))
                states = [STATES[names[0]]] if names else [STATES[s] for s in SERVICES]
            else:
                states = [STATES[service]]
            return self.send(control_answer(states, self.command, path, params, body))

        state = STATES[service]
        req = {
            "seq": next_seq(), "service": service, "method": self.command, "target": target,
            "path": path, "query": query, "params": params,
            "headers": [[k, v] for k, v in self.headers.items()], "body_size": len(body), "status": None,
        }
        describe_bytes(body, "body", "body_base64", req)
        try:
            req["json"] = json.loads(body.decode("utf-8")) if body else None
            if req["json"] is None:
                del req["json"]
        except (UnicodeDecodeError, ValueError):
            pass
        content_type = self.headers.get("Content-Type", "")
        if content_type.lower().startswith("multipart/"):
            try:
                req["parts"] = parse_multipart(content_type, body)
            except Exception as error:  # a malformed form is logged, not fatal
                req["parts_error"] = str(error)
        with state.lock:
            state.log.append(req)
            generation = state.generation
            queue = state.scripts.get((self.command, path))
            scripted = None
            if queue:
                scripted = queue[0]
                if not scripted.get("sticky") or len(queue) > 1:
                    queue.pop(0)
            default_delay = state.config.get("delay_ms") or 0

        if scripted is None:
            if default_delay:
                time.sleep(default_delay / 1000.0)
            answer = HANDLERS[service](state, dict(req, headers_map=self.headers, raw_body=body))
            return self.send(answer, req)

        if scripted.get("delay_ms"):
            time.sleep(scripted["delay_ms"] / 1000.0)
        if scripted.get("hang"):
            with state.lock:
                while state.generation == generation and not SHUTTING_DOWN.is_set():
                    state.wake.wait(0.2)
            return self.drop()
        if scripted.get("close_connection"):
            return self.drop()
        if scripted.get("invalid_json"):
            answer = Answer(int(scripted.get("status", 200)), b"{not json", "application/json")
        elif "body_base64" in scripted:
            answer = Answer(int(scripted.get("status", 200)), base64.b64decode(scripted["body_base64"]),
                            scripted.get("content_type", "application/octet-stream"))
        else:
            raw = scripted.get("body", "")
            if isinstance(raw, str):
                answer = Answer(int(scripted.get("status", 200)), raw.encode("utf-8"),
                                scripted.get("content_type", "text/plain; charset=utf-8"))
            else:
                answer = json_answer(raw, int(scripted.get("status", 200)))
                if "content_type" in scripted:
                    answer.content_type = scripted["content_type"]
        answer.headers.update(scripted.get("headers", {}))
        return self.send(answer, req)

    def drop(self):
        """Ends the connection without a byte of answer."""
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def send(self, answer, req=None):
        if req is not None:
            state = STATES[req["service"]]
            with state.lock:
                req["status"] = answer.status
        try:
            self.send_response(answer.status)
            self.send_header("Content-Type", answer.content_type)
            self.send_header("Content-Length", str(len(answer.body)))
            for name, value in answer.headers.items():
                self.send_header(name, value)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(answer.body)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256  # benchmarks open a hundred connections at once

    def __init__(self, address, service):
        super().__init__(address, Handler)
        self.service = service


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--proxy-port", type=int, default=0)
    parser.add_argument("--voicevox-port", type=int, default=0)
    parser.add_argument("--control-port", type=int, default=0)
    parser.add_argument("--voicevox-timing", choices=TIMINGS, default="instant")
    args = parser.parse_args()
    DEFAULT_TIMING[0] = args.voicevox_timing
    with STATES["voicevox"].lock:
        STATES["voicevox"].reset_locked()

    servers = {
        "proxy": Server((args.host, args.proxy_port), "proxy"),
        "voicevox": Server((args.host, args.voicevox_port), "voicevox"),
        "control": Server((args.host, args.control_port), None),
    }
    for server in servers.values():
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except (OSError, ValueError):
            pass
        done.set()

    try:
        if stat.S_ISFIFO(os.fstat(sys.stdin.fileno()).st_mode):
            threading.Thread(target=watch_stdin, daemon=True).start()
    except (OSError, ValueError):
        pass

    host = args.host if ":" not in args.host else "[%s]" % args.host
    ready = {name: "http://%s:%d" % (host, server.server_address[1]) for name, server in servers.items()}
    ready["pid"] = os.getpid()
    sys.stdout.write(json.dumps(ready) + "\n")
    sys.stdout.flush()

    while not done.wait(0.5):
        pass
    SHUTTING_DOWN.set()
    for state in STATES.values():
        with state.lock:
            state.wake.notify_all()
    for server in servers.values():
        server.shutdown()
        server.server_close()


if __name__ == "__main__":
    main()
