#!/usr/bin/env python3
"""A fast fake OpenAI-compatible upstream for the service benchmarks: one asyncio thread,
keep-alive HTTP/1.1, thousands of concurrent connections. Every POST to
/v1/chat/completions is answered with a small chat completion after --delay-ms.

Prints {"url": "http://127.0.0.1:P"} when listening; ends with its stdin (a pipe) or SIGTERM.
"""

import argparse
import asyncio
import json
import os
import signal
import stat
import sys

ANSWER = json.dumps({
    "id": "bench", "object": "chat.completion", "model": "bench-model",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "はい、どうぞ。"}, "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15},
}, ensure_ascii=False).encode()
RESPONSE = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(ANSWER)) + ANSWER


def first_message(buffer):
    """(head in lower case, length with the body) of the first whole HTTP/1.1 message at
    the start of `buffer`, or None while it is incomplete. Bodies have a Content-Length."""
    end = buffer.find(b"\r\n\r\n")
    if end < 0:
        return None
    head = bytes(buffer[:end]).lower()
    length = 0
    if (at := head.find(b"\r\ncontent-length:")) >= 0:
        stop = head.find(b"\r\n", at + 2)
        length = int(head[at + 17:stop if stop >= 0 else len(head)])
    total = end + 4 + length
    return (head, total) if len(buffer) >= total else None


class Upstream(asyncio.Protocol):
    """One connection. A protocol rather than asyncio's streams: the fake shares the cores
    with the service it measures, and a stream costs several awaits per request."""

    def __init__(self, delay):
        self.delay = delay
        self.buffer = bytearray()
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.buffer += data
        while message := first_message(self.buffer):
            del self.buffer[:message[1]]
            if self.delay:
                asyncio.get_running_loop().call_later(self.delay, self.answer)
            else:
                self.answer()

    def answer(self):
        if not self.transport.is_closing():
            self.transport.write(RESPONSE)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--delay-ms", type=float, default=0)
    args = parser.parse_args()
    delay = args.delay_ms / 1000.0
    server = await asyncio.get_running_loop().create_server(lambda: Upstream(delay), "127.0.0.1", 0, backlog=4096)
    port = server.sockets[0].getsockname()[1]
    print(json.dumps({"url": f"http://127.0.0.1:{port}"}), flush=True)
    done = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, done.set)
    if stat.S_ISFIFO(os.fstat(sys.stdin.fileno()).st_mode):
        loop.add_reader(sys.stdin.fileno(), lambda: os.read(sys.stdin.fileno(), 4096) or done.set())
    await done.wait()
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
