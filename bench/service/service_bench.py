#!/usr/bin/env python3
"""hoshipal-service benchmarks against a fake upstream on loopback (fake_upstream.py).

Run through bench/service/run.sh (it builds the release service). Without --stores the
service uses SQLite, and every chat counts against the account's daily limit as with the
default settings (the limit set too high to be reached). Figures:
  added latency     p50 and p99 of a relayed chat minus those of the same chat sent
                    straight to the fake upstream, in one run: the two kinds alternate on
                    two kept-alive connections (--latency-chats of each).
                    Goal: p50 < 2 ms, p99 < 10 ms added.
  CPU per chat      service CPU time (user + system) per validated chat with a remembered
                    password, over --cpu-chats chats from 16 connections to an instant
                    upstream; then the same without a daily limit. Goal: under 0.5 ms.
  1000 in flight    --in-flight chats of one account (its password remembered) sent at
                    once through the service to an upstream that answers after 2 s: the
                    time until the last answer, and the service's peak RSS.
                    Goal: about 2 s, RSS under 150 MiB. Then the same against an instant
                    upstream: the time until the last answer.
  stores            with --stores: relayed chats/s (16 connections) and added latency p50/p99
                    against an instant upstream, with the daily limit counted on every chat,
                    for SQLite, PostgreSQL, and two instances on one PostgreSQL database. The
                    PostgreSQL runs need a server: run.sh --stores starts a scratch cluster
                    (tests/support/scratch_postgres.sh: fsync and synchronous_commit off for
                    the whole cluster, so the figures show the service's work, not a disk's;
                    the service itself runs with its defaults and changes no such setting).
  CPU by process    beside the CPU and store figures: the CPU per chat of the client (this
                    program), the fake upstream, the service(s) and the PostgreSQL cluster.
                    Unpinned they all share the machine's cores, so a chats/s figure is
                    bounded by their sum, and by whatever else runs meanwhile (check the
                    load first).
  Pinning           --service-cpus runs the service(s) and the PostgreSQL cluster's processes
                    on those cores only, --client-cpus this program and the fake upstream
                    (for example --service-cpus 12,13 --client-cpus 14): then the client's
                    work does not eat the service's cores. A figure is only as good as the
                    cores are idle otherwise.
"""

import argparse
import asyncio
import base64
import contextlib
import json
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from fake_upstream import first_message

HERE = Path(__file__).resolve().parent
CLK_TCK = os.sysconf("SC_CLK_TCK")
PASSWORD = "bench password 1"
CHAT = json.dumps({"model": "gpt-4.1-mini", "temperature": 0.7, "messages": [
    {"role": "system", "content": "あなたはミルネルです。短く、やさしく答えてください。" * 4},
    {"role": "user", "content": "今日はいい天気だね。"},
    {"role": "assistant", "content": "うん、お散歩日和だね。"},
    {"role": "user", "content": "何をしようかな？"}]}, ensure_ascii=False).encode()


def stat_fields(pid):
    """/proc/PID/stat after the command name: [state, ppid, ...]."""
    return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()


def cpu_seconds(pid, reaped=False):
    """User and system CPU of a process; with `reaped`, also of the children it has waited for."""
    fields = stat_fields(pid)
    ticks = int(fields[11]) + int(fields[12]) + (int(fields[13]) + int(fields[14]) if reaped else 0)
    return ticks / CLK_TCK


def own_cpu_seconds():
    """This process's CPU: the benchmark's client."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def children(pid):
    """The processes whose parent is `pid`, as far as they are alive now."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if int(stat_fields(entry.name)[1]) == pid:
                found.append(int(entry.name))
        except (OSError, ValueError, IndexError):
            pass  # ended meanwhile
    return found


def postmaster_of(host):
    """The pid of the scratch cluster's postmaster serving `host` (its socket folder, beside data/)."""
    return int(Path(host, "data", "postmaster.pid").read_text().split()[0])


def postgres_cpu_seconds(host):
    """CPU of the scratch cluster serving `host`: the postmaster, the processes it has
    reaped and the ones alive. None when not found."""
    try:
        postmaster = postmaster_of(host)
        total = cpu_seconds(postmaster, reaped=True)
    except (OSError, ValueError, IndexError):
        return None
    for pid in children(postmaster):
        try:
            total += cpu_seconds(pid)
        except (OSError, ValueError, IndexError):
            pass  # ended meanwhile
    return total


class CpuShares:
    """CPU used meanwhile by each process of a run: they all share the machine's cores, so
    the client's and the fakes' costs bound what the service can show."""

    def __init__(self, upstream, services, postgres_host=None):
        self.upstream, self.services, self.postgres_host = upstream, services, postgres_host
        self.start = self.sample()

    def sample(self):
        sample = {"client": own_cpu_seconds(), "upstream": self.upstream.cpu_seconds(),
                  "service": sum(s.cpu_seconds() for s in self.services)}
        if self.postgres_host and (pg := postgres_cpu_seconds(self.postgres_host)) is not None:
            sample["postgres"] = pg
        return sample

    def per_chat(self, chats):
        """Milliseconds of CPU per chat since creation, by process."""
        end = self.sample()
        return {k: (end[k] - self.start[k]) / chats * 1000 for k in end if k in self.start}


def shares_text(shares):
    return "  ".join(f"{k} {v:.3f}" for k, v in shares.items()) + f"  (all {sum(shares.values()):.3f})"


def cpu_list(text):
    """A taskset-style list ("12,13", "12-14") as a set of core numbers."""
    cores = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cores.update(range(int(first), int(last or first) + 1))
    return cores


def pin_postgres(host, cores):
    """Puts the scratch cluster serving `host` on `cores`: the postmaster (the backends it
    forks later inherit its cores) and the processes it runs already."""
    postmaster = postmaster_of(host)
    for pid in [postmaster] + children(postmaster):
        try:
            os.sched_setaffinity(pid, cores)
        except ProcessLookupError:
            pass  # ended meanwhile


class Process:
    def __init__(self, argv, env=None, cores=None):
        pin = (lambda: os.sched_setaffinity(0, cores)) if cores else None
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env, preexec_fn=pin)
        self.first_line = self.proc.stdout.readline().decode().strip()

    def cpu_seconds(self):
        return cpu_seconds(self.proc.pid)

    def status(self, key):
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024  # MiB
        return 0.0

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)


def start_upstream(delay_ms):
    p = Process([sys.executable, str(HERE / "fake_upstream.py"), "--delay-ms", str(delay_ms)])
    return p, json.loads(p.first_line)["url"]


# A daily limit that every chat counts against and none of a run reaches.
COUNTED = ("--daily-limit", "1000000000")


def start_service(binary, folder, upstream_url, threads, database=None, extra=(), cores=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("HOSHIPAL_")}
    database = database or f"{folder}/service.sqlite"
    extra = list(extra) or ["--daily-limit", "0"]
    p = Process([binary, "--listen", "127.0.0.1:0", "--database", database, "--mail-outbox",
                 f"{folder}/outbox", "--upstream-url", upstream_url + "/v1", "--chat-model", "bench-model",
                 "--threads", str(threads)] + extra, env=env, cores=cores)
    p.proc.stderr.close()  # one log line per request: not needed here
    match = re.fullmatch(r"listening on (http://.*)", p.first_line)
    if not match:
        raise SystemExit(f"the service did not start: {p.first_line!r}")
    return p, match.group(1)


class Connection(asyncio.Protocol):
    """One kept-alive HTTP/1.1 connection speaking just enough for these calls. A protocol
    rather than asyncio's streams: the client shares the cores with the service, and a
    stream costs several awaits per answer where this costs one."""

    def __init__(self, url):
        self.host, self.port = url.removeprefix("http://").split(":")
        self.buffer = bytearray()
        self.waiter = None
        self.heads = {}

    async def open(self):
        loop = asyncio.get_running_loop()
        self.transport, _ = await loop.create_connection(lambda: self, self.host, int(self.port))
        return self

    def data_received(self, data):
        self.buffer += data
        if self.waiter is None or not (message := first_message(self.buffer)):
            return
        head, total = message
        status = int(head.split(b" ", 2)[1])
        body = bytes(self.buffer[len(head) + 4:total])
        del self.buffer[:total]
        waiter, self.waiter = self.waiter, None
        waiter.set_result((status, body))

    def connection_lost(self, exc):
        if self.waiter is not None and not self.waiter.done():
            self.waiter.set_exception(ConnectionError("the connection closed before the answer"))

    async def post(self, path, body, auth=None):
        key = (path, len(body), auth)
        head = self.heads.get(key)
        if head is None:
            text = f"POST {path} HTTP/1.1\r\nHost: {self.host}\r\nContent-Type: application/json\r\n" \
                   f"Content-Length: {len(body)}\r\n"
            if auth:
                text += f"Authorization: {auth}\r\n"
            head = self.heads[key] = text.encode() + b"\r\n"
        self.waiter = asyncio.get_running_loop().create_future()
        self.transport.write(head + body)
        return await self.waiter

    def close(self):
        self.transport.close()


async def sign_up(service_url, folder):
    address = "bench@example.com"
    conn = await Connection(service_url).open()
    await conn.post("/auth/request", json.dumps({"email": address}).encode())
    text = "".join(p.read_text(errors="replace") for p in sorted(Path(folder, "outbox").glob("*.eml")))
    body = base64.b64decode("".join(text.split("\n\n", 1)[1].split()))
    code = re.search(rb"code is (\d{6})", body).group(1).decode()
    status, reply = await conn.post("/auth/verify", json.dumps({"code": code, "email": address,
                                                                  "password": PASSWORD}).encode())
    conn.close()
    assert status == 200 and json.loads(reply)["ok"], reply
    return "Basic " + base64.b64encode(f"{address}:{PASSWORD}".encode()).decode()


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


async def added_latency(service_url, upstream_url, auth, chats):
    direct = await Connection(upstream_url).open()
    relayed = await Connection(service_url).open()
    times = {"direct": [], "relayed": []}
    for i in range(chats + 50):
        for kind, conn, a in (("direct", direct, None), ("relayed", relayed, auth)):
            start = time.perf_counter()
            status, _ = await conn.post("/v1/chat/completions", CHAT, a)
            elapsed = (time.perf_counter() - start) * 1000
            assert status == 200, status
            if i >= 50:  # the first ones warm up connections and caches
                times[kind].append(elapsed)
    direct.close()
    relayed.close()
    return times


async def remember(service_url, auth):
    """One validation, so that the password is verified once and then remembered."""
    conn = await Connection(service_url).open()
    status, reply = await conn.post("/auth/validate", b"", auth)
    conn.close()
    assert status == 200 and json.loads(reply)["ok"], reply


async def in_flight(service_url, auth, count):
    await remember(service_url, auth)
    conns = await asyncio.gather(*(Connection(service_url).open() for _ in range(count)))
    start = time.perf_counter()
    results = await asyncio.gather(*(c.post("/v1/chat/completions", CHAT, auth) for c in conns))
    elapsed = time.perf_counter() - start
    for c in conns:
        c.close()
    return elapsed, [status for status, _ in results]


async def cpu_per_chat(service, upstream, service_url, auth, count, connections=16):
    """CPU per chat of each process (ms) and chats/s, over `count` chats from `connections`."""
    await remember(service_url, auth)
    conns = await asyncio.gather(*(Connection(service_url).open() for _ in range(connections)))
    for c in conns:  # warm the connections
        await c.post("/v1/chat/completions", CHAT, auth)
    shares = CpuShares(upstream, [service])
    done, elapsed = await chat_burst(conns, auth, count)
    return shares.per_chat(done), done / elapsed


async def chat_burst(conns, auth, count):
    """Sends `count` chats spread evenly over `conns` at once, then closes them: (chats sent, seconds)."""
    async def worker(c, n):
        for _ in range(n):
            status, _ = await c.post("/v1/chat/completions", CHAT, auth)
            assert status == 200, status

    per_connection = count // len(conns)
    start = time.perf_counter()
    await asyncio.gather(*(worker(c, per_connection) for c in conns))
    elapsed = time.perf_counter() - start
    for c in conns:
        c.close()
    return per_connection * len(conns), elapsed


async def throughput(services, upstream, postgres_host, auth, count, connections=16):
    """Relayed chats per second from `connections` kept-alive connections spread over the
    services, and the CPU per chat of each process (ms)."""
    conns = await asyncio.gather(*(Connection(services[i % len(services)][1]).open()
                                   for i in range(connections)))
    for c in conns:
        await c.post("/v1/chat/completions", CHAT, auth)
    shares = CpuShares(upstream, [service for service, _ in services], postgres_host)
    done, elapsed = await chat_burst(conns, auth, count)
    return done / elapsed, shares.per_chat(done)


def stores(args):
    """The same chats through SQLite, PostgreSQL and two instances on one PostgreSQL database."""
    host = os.environ.get("HOSHIPAL_TEST_POSTGRES_HOST", "")
    if host and args.service_cpus:
        pin_postgres(host, args.service_cpus)
    setups = [("SQLite", 1, False), ("PostgreSQL", 1, True), ("2 instances, one PostgreSQL", 2, True)]
    print(f"stores ({args.store_chats} chats from 16 connections, {args.latency_chats} alternating for latency, "
          f"--threads {args.threads} each, daily limit counted):")
    print(f"  {'setup':<30} {'chats/s':>8} {'added p50':>10} {'added p99':>10}")
    for index, (name, count, postgres) in enumerate(setups):
        if postgres and not host:
            print(f"  {name:<30} skipped: no PostgreSQL server (run.sh --stores starts one)")
            continue
        with tempfile.TemporaryDirectory(prefix="hoshipal-service-bench-") as folder:
            database, extra = None, list(COUNTED)
            if postgres:
                name_in_server = f"bench_{os.getpid()}_{index}"
                subprocess.run(["psql", "-X", "-q", f"postgresql://postgres@/postgres?host={host}", "-c",
                                f"CREATE DATABASE {name_in_server}"], check=True)
                database = f"postgresql://postgres@/{name_in_server}?host={host}"
                key = Path(folder, "secret.key")
                key.write_text(os.urandom(32).hex() + "\n")
                key.chmod(0o600)
                extra += ["--secret-file", str(key)]
            upstream, upstream_url = start_upstream(0)
            services = []
            try:
                for i in range(count):
                    sub = Path(folder, f"i{i}")
                    sub.mkdir()
                    services.append(start_service(args.service, sub, upstream_url, args.threads, database, extra,
                                                  args.service_cpus))
                auth = asyncio.run(sign_up(services[0][1], Path(folder, "i0")))
                for _, url in services:
                    asyncio.run(remember(url, auth))
                times = asyncio.run(added_latency(services[0][1], upstream_url, auth, args.latency_chats))
                rate, shares = asyncio.run(throughput(services, upstream, host if postgres else None, auth,
                                                      args.store_chats))
            finally:
                for service, _ in services:
                    service.stop()
                upstream.stop()
            added50 = percentile(times["relayed"], 50) - percentile(times["direct"], 50)
            added99 = percentile(times["relayed"], 99) - percentile(times["direct"], 99)
            print(f"  {name:<30} {rate:>8.0f} {added50:>7.3f} ms {added99:>7.3f} ms")
            print(f"  {'':<30} CPU ms per chat: {shares_text(shares)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--service", required=True)
    parser.add_argument("--latency-chats", type=int, default=2000)
    parser.add_argument("--in-flight", type=int, default=1000)
    parser.add_argument("--cpu-chats", type=int, default=8000)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--stores", action="store_true", help="only the store comparison")
    parser.add_argument("--store-chats", type=int, default=8000)
    parser.add_argument("--service-cpus", type=cpu_list, help="cores of the service(s) and PostgreSQL")
    parser.add_argument("--client-cpus", type=cpu_list, help="cores of this client and the fake upstream")
    args = parser.parse_args()
    if args.client_cpus:
        os.sched_setaffinity(0, args.client_cpus)  # the fake upstream inherits them
    where = " ".join(f"{name} on core{'s' if len(cores) > 1 else ''} {','.join(map(str, sorted(cores)))};"
                     for name, cores in (("service", args.service_cpus), ("client and upstream", args.client_cpus))
                     if cores)
    print(f"{where or 'unpinned;'} load average {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if args.stores:
        stores(args)
        return

    # Every chat counts against the account's daily limit, as with the default settings
    # (the limit is only set high enough for the run); then the CPU once more without it.
    with signed_up_service(args, 0, COUNTED) as (service, upstream, service_url, upstream_url, auth):
        times = asyncio.run(added_latency(service_url, upstream_url, auth, args.latency_chats))
        shares, rate = asyncio.run(cpu_per_chat(service, upstream, service_url, auth, args.cpu_chats))
    with signed_up_service(args, 0) as (service, upstream, service_url, _, auth):
        unlimited, unlimited_rate = asyncio.run(cpu_per_chat(service, upstream, service_url, auth, args.cpu_chats))
    d50, d99 = percentile(times["direct"], 50), percentile(times["direct"], 99)
    r50, r99 = percentile(times["relayed"], 50), percentile(times["relayed"], 99)
    print(f"added latency ({args.latency_chats} chats each, alternating; SQLite, daily limit counted):")
    print(f"  direct   p50 {d50:.3f} ms  p99 {d99:.3f} ms  mean {statistics.mean(times['direct']):.3f} ms")
    print(f"  relayed  p50 {r50:.3f} ms  p99 {r99:.3f} ms  mean {statistics.mean(times['relayed']):.3f} ms")
    print(f"  added    p50 {r50 - d50:.3f} ms  p99 {r99 - d99:.3f} ms   (goal < 2 ms, < 10 ms)")
    print(f"service CPU per validated chat, remembered password (SQLite, daily limit counted): "
          f"{shares['service']:.3f} ms  (goal < 0.5 ms)  [{rate:.0f} chats/s from 16 connections]")
    print(f"  CPU ms per chat by process: {shares_text(shares)}")
    print(f"  without a daily limit: {unlimited['service']:.3f} ms  [{unlimited_rate:.0f} chats/s]")

    with signed_up_service(args, 2000, COUNTED) as (service, _, service_url, _, auth):
        rss_before = service.status("VmRSS")
        elapsed, statuses = asyncio.run(in_flight(service_url, auth, args.in_flight))
        peak = service.status("VmHWM")
    print(f"{args.in_flight} chats in flight, upstream answering after 2 s: all answered in {elapsed:.2f} s, "
          f"{statuses.count(200)} with 200; service RSS {rss_before:.1f} MiB before, peak {peak:.1f} MiB "
          f"(goal ~2 s, < 150 MiB)")

    # The same burst against an instant upstream: transfers start while others finish and
    # hand their upstream connections on, which once stalled some chats for seconds.
    with signed_up_service(args, 0, COUNTED) as (_, _, service_url, _, auth):
        elapsed, statuses = asyncio.run(in_flight(service_url, auth, args.in_flight))
    print(f"{args.in_flight} chats in flight, instant upstream: all answered in {elapsed:.2f} s, "
          f"{statuses.count(200)} with 200")


@contextlib.contextmanager
def signed_up_service(args, upstream_delay_ms, extra=()):
    """A fake upstream answering after `upstream_delay_ms`, a service on SQLite in a scratch
    folder relaying to it, and an account signed up there: (service, upstream, service URL,
    upstream URL, Basic credentials). Both processes stop when the block ends."""
    with tempfile.TemporaryDirectory(prefix="hoshipal-service-bench-") as folder:
        upstream, upstream_url = start_upstream(upstream_delay_ms)
        try:
            service, service_url = start_service(args.service, folder, upstream_url, args.threads, extra=extra,
                                                 cores=args.service_cpus)
            try:
                yield service, upstream, service_url, upstream_url, asyncio.run(sign_up(service_url, folder))
            finally:
                service.stop()
        finally:
            upstream.stop()

if __name__ == "__main__":
    main()
