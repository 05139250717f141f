#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ from the cases the module tests
use (default and edge-case configuration records, stored credential records, command
arguments the page and the tests send, proxy and VOICEVOX replies). Run it again after
changing a case; libFuzzer adds what it finds to its own working copy (fuzz/run.sh),
never to these directories.
"""

import json
import pathlib
import shutil
import sys

# The default record the reliability suites start from.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "reliability"))
from reliability import DEFAULT_CONFIG  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"


def variant(**changes):
    cfg = json.loads(json.dumps(DEFAULT_CONFIG))
    for path, value in changes.items():
        keys = path.split("__")
        node = cfg
        for key in keys[:-1]:
            node = node[key]
        if value is KeyError:
            del node[keys[-1]]
        else:
            node[keys[-1]] = value
    return cfg


CONFIGS = {
    "default": json.dumps(DEFAULT_CONFIG, indent=2),
    "compact": json.dumps(DEFAULT_CONFIG, separators=(",", ":")),
    "grok": json.dumps(variant(provider="grok", grok__api_key="xai-key")),
    "tts-empty": json.dumps(variant(tts={})),
    "tts-missing": json.dumps(variant(tts=KeyError)),
    "extra-theme": json.dumps(dict(variant(), theme="dark")),
    "legacy-url": json.dumps(variant(openai__base_url="http://localhost:8787/")),
    "blank-url": json.dumps(variant(openai__base_url="   ")),
    "turns-negative": json.dumps(variant(memory__max_recent_turns=-1)),
    "turns-huge": json.dumps(variant(memory__max_recent_turns=18446744073709551615)),
    "turns-float": json.dumps(variant(memory__max_recent_turns=1.5)),
    "rate-range": json.dumps(variant(tts__rate=2147483648)),
    "rate-string": json.dumps(variant(tts__rate="180")),
    "provider-unknown": json.dumps(variant(provider="claude")),
    "enabled-number": json.dumps(variant(memory__enabled=1)),
    "not-object": "[1, 2, 3]",
    "truncated": json.dumps(DEFAULT_CONFIG, indent=2)[:200],
    "escapes": json.dumps(variant(openai__api_key="\u3042\\\"\n\u0000", tts__voice="\ud83d\ude00")),
}

RECORDS = {
    "plain": '{"account_id":"acct-1","password":"pw"}',
    "reversed-extra": '{"password":"pw","note":[1,{"a":"}"}],"account_id":"acct-1"}',
    "duplicate": '{"account_id":"a","account_id":"b","password":"pw"}',
    "blank-id": '{"account_id":"  \\u3000","password":"pw"}',
    "empty-password": '{"account_id":"a","password":""}',
    "escapes": '{"account_id":"a\\"b\\\\c","password":"q\\"\\\\\\n\\u00e9"}',
    "missing": '{"account_id":"a"}',
    "wrong-type": '{"account_id":"a","password":123}',
    "not-json": "not json at all",
    "array": '["account_id","password"]',
    "spaced": ' \n { "account_id" : "a" ,\t"password" : "b" } \n',
    "nested-keys": '{"x":{"account_id":"inner"},"account_id":"outer","password":"p"}',
}

COMMANDS = [
    ("get_config", {}),
    ("get_config", {"extra": 1}),
    ("save_config", {"cfg": DEFAULT_CONFIG}),
    ("save_config", {"cfg": variant(memory__max_recent_turns=-1)}),
    ("save_config", {"cfg": variant(tts={})}),
    ("save_config", {}),
    ("send_text_message", {"text": "こんにちは"}),
    ("send_text_message", {"text": 5}),
    ("generate_tts_audio", {"text": "-v"}),
    ("speak_text", {"text": "--help"}),
    ("stop_speaking", {}),
    ("transcribe_audio", {"req": {"audio_base64": "GkXfow==", "mime_type": "audio/webm"}}),
    ("transcribe_audio", {"req": {"audio_base64": "GkXfow=="}}),
    ("transcribe_audio", {"req": "audio"}),
    ("set_always_on_top", {"on": True}),
    ("set_always_on_top", {"on": "true"}),
    ("set_always_on_bottom", {"on": False}),
    ("proxy_set_credentials", {"accountId": "acct-1", "password": "pw"}),
    ("proxy_set_credentials", {"account_id": "acct-1", "password": "pw"}),
    ("proxy_clear_credentials", {}),
    ("proxy_get_account_status", {}),
    ("proxy_auth_request", {"email": "a@example.com"}),
    ("proxy_auth_verify_and_store", {"email": "a@example.com", "code": "123456", "password": "pw"}),
    ("proxy_login_with_validation", {"accountId": " ", "password": "pw"}),
    ("proxy_validate_stored", {}),
    ("Get_Config", {}),
    ("no_such_command", {"text": "x"}),
    ("generate_tts_speech", {"text": "こんにちは、ミルネルだよ？"}),
]

TRANSCRIBE = {
    "webm": "audio/webm\nGkXfo59ChoEBQveBAULygQRC84EIQoKEd2VibUKHgQJChYECGFOAZwH/////////",
    "mp4": "audio/mp4\nAAAAIGZ0eXBpc29t",
    "m4a": "audio/x-m4a\nAAAAIGZ0eXBpc29t",
    "mpeg": "audio/mpeg\nSUQzBAAAAAAAI1RTU0UAAAAPAAADTGF2ZjU4Ljc2LjEwMAAAAAAAAAAAAAAA//tQxAAD",
    "ogg": "audio/ogg\nT2dnUwACAAAAAAAAAAA=",
    "wav": "audio/wav\nUklGRiQAAABXQVZFZm10IBAAAAABAAEAQB8AAIA+AAACABAAZGF0YQAAAAA=",
    "params": "audio/webm;codecs=opus\nGkXfow==",
    "no-padding": "audio/webm\nGkXfow",
    "bad-tail-bits": "audio/webm\nGkXfoz==",
    "empty": "audio/webm\n",
    "spaces": "audio/webm\nGkXf ow==",
    "upper": "Audio/WebM\nAAAA",
}

CHAT_REPLY = {
    "openai": json.dumps({"id": "chatcmpl-1", "object": "chat.completion", "choices": [
        {"index": 0, "message": {"role": "assistant", "content": "  やあ  \n"}, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 1}}),
    "no-choices": json.dumps({"choices": []}),
    "missing-choices": json.dumps({"id": "x"}),
    "content-null": json.dumps({"choices": [{"message": {"role": "assistant", "content": None}}]}),
    "role-missing": json.dumps({"choices": [{"message": {"content": "x"}}]}),
    "choices-object": json.dumps({"choices": {"message": {}}}),
    "limit": "Daily limit exceeded",
    "invalid": "{not json",
    "empty": "",
    "long-multibyte": "あ" * 1300,
}

PEER = {
    # call, status index, flags, then "<first>\n--\n<second>\n--\n<argument>"
    "request-ok": (0, 0, 0, '{"ok":true}\n--\n\n--\na@example.com'),
    "request-429": (0, 19, 0, "Daily limit exceeded\n--\n\n--\na@example.com"),
    "verify-ok": (1, 0, 0, '{"ok":true,"accountId":"acct-1"}\n--\n\n--\npw'),
    "verify-false": (1, 0, 0, '{"ok":false}\n--\n\n--\npw'),
    "verify-no-id": (1, 0, 0, '{"ok":true}\n--\n\n--\npw'),
    "verify-500": (1, 20, 0, "x" * 1500 + "\n--\n\n--\npw"),
    "validate-ok": (2, 0, 0, '{"ok":true,"accountId":"acct-1"}\n--\n\n--\nacct-1'),
    "validate-types": (2, 0, 0, '{"ok":"yes","accountId":1}\n--\n\n--\nacct-1'),
    "validate-gzip": (2, 0, 1, '{"ok":true,"accountId":"a"}\n--\n\n--\nacct-1'),
    "chat-ok": (3, 0, 0, json.dumps({"choices": [{"message": {"role": "assistant", "content": "hi"}}]}) + "\n--\n\n--\nhello"),
    "chat-401": (3, 12, 0, "Unauthorized\n--\n\n--\nhello"),
    "voicevox-ok": (4, 0, 0, '{"accent_phrases":[],"speedScale":1.0}\n--\nRIFF....WAVEfmt \n--\nこんにちは'),
    "voicevox-422": (4, 18, 0, '{"detail":[{"msg":"field required"}]}\n--\n\n--\n-v'),
    "voicevox-bad-json": (4, 0, 0, "{not json\n--\n\n--\ntext"),
    "voicevox-synthesis-500": (4, 0, 2, '{"a":1}\n--\nboom\n--\ntext'),
    "transcribe-ok": (5, 0, 0, "  こんにちは\n\n--\n\n--\naudio"),
    "transcribe-blank": (5, 0, 0, " \u3000\t\n--\n\n--\naudio"),
    "transcribe-503": (5, 21, 0, "busy\n--\n\n--\naudio"),
}


def audio_queries():
    """The timeline test's engine query and variants of it: other speeds and pauses, and the
    shapes the timeline refuses."""
    source = (pathlib.Path(__file__).resolve().parents[1] / "core" / "tts" / "testdata" / "audio_query.json").read_text()
    query = json.loads(source)

    def changed(edit):
        copy = json.loads(source)
        edit(copy)
        return json.dumps(copy, ensure_ascii=False)

    return {
        "recorded": source,
        "speed-1.5": changed(lambda q: q.update(speedScale=1.5)),
        "pause-length": changed(lambda q: q.update(pauseLength=0.2, pauseLengthScale=0.5)),
        "no-pause-fields": changed(lambda q: (q.pop("pauseLength"), q.pop("pauseLengthScale"))),
        "speed-0": changed(lambda q: q.update(speedScale=0)),
        "negative-length": changed(lambda q: q["accent_phrases"][0]["moras"][0].update(vowel_length=-1)),
        "length-as-text": changed(lambda q: q["accent_phrases"][0]["moras"][0].update(vowel_length="0.1")),
        "unknown-vowel": changed(lambda q: q["accent_phrases"][0]["moras"][0].update(vowel="ə")),
        "huge": changed(lambda q: q.update(prePhonemeLength=1e308, postPhonemeLength=1e308)),
        "compact": json.dumps(query, separators=(",", ":"), ensure_ascii=False),
        "empty-phrases": '{"accent_phrases":[],"speedScale":1,"prePhonemeLength":0.1,"postPhonemeLength":0.1}',
        "array": '["a","list","not","a","query"]',
        "not-json": "{not json",
    }


# hoshipal-service's readers: a selector byte, then the input (see service_requests_fuzz.cpp).
CURL_FORM = ("multipart/form-data; boundary=------------------------d74496d66958873e\n"
             "--------------------------d74496d66958873e\r\n"
             "Content-Disposition: form-data; name=\"model\"\r\n\r\ngpt-4o-mini-transcribe\r\n"
             "--------------------------d74496d66958873e\r\n"
             "Content-Disposition: form-data; name=\"file\"; filename=\"audio.m4a\"\r\n"
             "Content-Type: audio/mp4\r\n\r\nAUDIO\r\n"
             "--------------------------d74496d66958873e\r\n"
             "Content-Disposition: form-data; name=\"response_format\"\r\n\r\ntext\r\n"
             "--------------------------d74496d66958873e--\r\n")
SERVICE = {
    "form-curl": b"\x00" + CURL_FORM.encode(),
    "form-quoted": b"\x00" + b'multipart/form-data; boundary="a b"\npreamble\r\n--a b\r\n'
                   b'content-disposition: form-data; name=x; filename="y\\"z"\r\n\r\n\r\n--a b--',
    "basic": b"\x01Basic YWtpQGV4YW1wbGUuY29tOmNvcnJlY3QgaG9yc2U=",
    "basic-no-colon": b"\x01basic   bm8gY29sb24=",
    "email": "\x02  Aki.Tanaka+chat@Example.COM ".encode(),
    "email-utf8": "\x02ゆき@例え.jp".encode(),
    "chat": b"\x03" + json.dumps({"model": "gpt-4.1-mini", "temperature": 0.7, "stop": ["\n"], "n": 2,
                                  "messages": [{"role": "system", "content": "be kind"},
                                               {"role": "user", "content": "hi", "name": "x"}]}).encode(),
    "transcription": b"\x04" + CURL_FORM.encode(),
    "password": "\x05パスワードです。".encode(),
}


def write(target, name, data):
    directory = ROOT / target
    directory.mkdir(parents=True, exist_ok=True)
    (directory / name).write_bytes(data if isinstance(data, bytes) else data.encode("utf-8"))


def main():
    if ROOT.exists():
        shutil.rmtree(ROOT)
    for name, text in CONFIGS.items():
        write("config_decode", name, text)
    for name, text in RECORDS.items():
        write("keychain_record", name, text)
    for index, (command, args) in enumerate(COMMANDS):
        write("router_args", f"{index:02d}-{command}", command + "\n" + json.dumps(args, ensure_ascii=False))
    lines = [json.dumps({"id": i, "cmd": c, "args": a}, ensure_ascii=False) for i, (c, a) in enumerate(COMMANDS)]
    write("serve_lines", "all-commands", "\n".join(lines) + "\n")
    write("serve_lines", "malformed", '\n  \n{"id": 1}\n{"id": [1], "cmd": 5}\n{"cmd": "get_config", "args": []}\n'
          'not json\n"a string"\n{"id": null, "cmd": "get_config"}\r\n')
    for name, text in TRANSCRIBE.items():
        write("transcribe_request", name, text)
    for name, text in CHAT_REPLY.items():
        write("chat_reply", name, text)
    for name, (call, status, flags, rest) in PEER.items():
        write("peer_replies", name, bytes([call, status, flags]) + rest.encode("utf-8"))
    for name, text in audio_queries().items():
        write("audio_query", name, text)
    for name, data in SERVICE.items():
        write("service_requests", name, data)


if __name__ == "__main__":
    main()
