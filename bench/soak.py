#!/usr/bin/python3
"""Soak test: the relay under steady traffic and every kind of misbehaving
client at once, then a check that it gave back what they made it take.

Starts the relay itself (loopback only; run it inside scripts/isolated.sh),
warms it up and takes its descriptor count and RSS, then runs, side by side:
- the load generator (bench/loadgen): P keep-alive posters posting real
  collectd batches, each tagged with a sequence number in its host string,
  and N steady subscribers, every second one with permessage-deflate, that
  check that every batch posted after they joined arrives exactly once and
  in order;
- churn workers that run the misbehaving clients of CHURN (each a small
  function that checks the answer it gets) again and again.
At the end it checks: the load generator's counters are all zero; every
misbehaving client got the answer it should; descriptors and RSS come back
to their warm-up level within a margin; peak RSS stayed under the bound the
relay states; no sanitizer report and no unexpected error line; and the
relay still takes a new post and a new subscriber.

  bench/soak.py --mode short|long [--bin PATH] [--loadgen PATH] [--duration S]
                [--subs N] [--posters P] [--rate R] [--json-out FILE]

Short mode (about two minutes) runs in the test command; long mode is 30
minutes with 500 steady subscribers. Exit status 0 when every check holds.
"""

import argparse
import base64
import hashlib
import json
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests", "e2e"))
import live_ws  # noqa: E402  (the tests' WebSocket frame builder)

HOST, PORT = "127.0.0.1", 7777
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "tests", "fixtures", "collectd")
FD_MARGIN = 8          # descriptors above warm-up allowed at the end
RSS_MARGIN_MIB = 16    # RSS above warm-up allowed at the end
HEAD_TIMEOUT = 5.0     # the relay's bound on a request head
SETTLE = 20.0          # time allowed for descriptors and RSS to come back
WAIT = 30.0            # a misbehaving client's wait for an answer (loaded machines are slow)
STALL = 15.0           # how long a stalled subscriber stops reading

MODES = {
    "short": dict(duration=100, subs=40, posters=2, rate=40, workers=6),
    "long": dict(duration=1800, subs=500, posters=2, rate=40, workers=8),
}


# ---------------------------------------------------------------- process

def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class Relay:
    def __init__(self, binary, sanitized=False):
        env = dict(os.environ, TZ="UTC")
        if sanitized:
            # AddressSanitizer holds freed memory in quarantine and keeps its
            # own free lists: a small quarantine and frequent release let
            # RSS tell what the relay still holds.
            env["ASAN_OPTIONS"] = ":".join(filter(None, [
                env.get("ASAN_OPTIONS"), "quarantine_size_mb=16",
                "allocator_release_to_os_interval_ms=500"]))
        self.proc = subprocess.Popen([binary, "-log-level", "info"], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.lines, self.errors = [], []
        self.out = threading.Thread(target=self._read, args=(self.proc.stdout, self.lines),
                                    daemon=True)
        self.err = threading.Thread(target=self._read, args=(self.proc.stderr, self.errors),
                                    daemon=True)
        self.out.start()
        self.err.start()
        end = time.monotonic() + 15
        while True:
            try:
                socket.create_connection((HOST, PORT), timeout=0.2).close()
                return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > end:
                    raise RuntimeError("relay did not start: %r" % self.errors)
                time.sleep(0.05)

    @staticmethod
    def _read(stream, into):
        for line in stream:
            into.append(line.decode("utf-8", "replace").rstrip("\n"))

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.join(5)
        self.err.join(5)


class Sampler(threading.Thread):
    """Descriptor count and RSS of the relay, twice a second."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.stop, self.peak_fd, self.peak_rss = pid, threading.Event(), 0, 0.0

    def run(self):
        while not self.stop.wait(0.5):
            try:
                self.peak_fd = max(self.peak_fd, fd_count(self.pid))
                self.peak_rss = max(self.peak_rss, rss_mib(self.pid))
            except OSError:
                return


# ---------------------------------------------------------------- clients

def connect(timeout=WAIT, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)  # before the window is set
    s.settimeout(timeout)
    s.connect((HOST, PORT))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def recv_all(s, timeout=WAIT):
    """Everything until the relay closes the connection (or the time is up)."""
    s.settimeout(timeout)
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data, "closed"
            data += chunk
    except socket.timeout:
        return data, "open"
    except ConnectionResetError:
        return data, "reset"


def read_answer(s, timeout=30.0):
    """One HTTP answer framed by Content-Length; returns (status, head, body)."""
    s.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed before an answer: %r" % data[:80])
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        rest += chunk
    return int(head.split(b" ")[1]), head, rest[:length]


def request(method="POST", path="/api/metrics", body=b"", fields=(), length=True):
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: 127.0.0.1:7777", *fields]
    if length and body is not None:
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + (body or b"")


def post(body, fields=(), timeout=30.0):
    with connect(timeout) as s:
        s.sendall(request(body=body, fields=fields))
        return read_answer(s, timeout)[0]


def frame(opcode, payload=b"", fin=True, rsv1=False, mask=True, length=None):
    """One client frame with a fresh masking key (the tests' frame builder)."""
    return live_ws.frame(opcode, payload, fin=fin, rsv1=rsv1, mask=mask,
                         key=os.urandom(4), length=length)


def handshake(deflate=False, fields=(), timeout=WAIT, rcvbuf=None):
    """Opens a subscription; returns (socket, bytes after the 101 answer)."""
    key = base64.b64encode(os.urandom(16)).decode()
    lines = ["Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Key: " + key,
             "Sec-WebSocket-Version: 13", *fields]
    if deflate:
        lines.append("Sec-WebSocket-Extensions: permessage-deflate")
    s = connect(timeout, rcvbuf)
    s.sendall(request("GET", "/api/metrics/live", body=None, fields=lines))
    s.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise ConnectionError("closed during the handshake")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    accept = base64.b64encode(hashlib.sha1(
        (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
    if not head.startswith(b"HTTP/1.1 101 ") or accept not in head:
        raise ConnectionError("handshake refused: %r" % head[:80])
    return s, rest


def read_frames(s, rest, until, timeout=WAIT):
    """Reads frames until until(opcode, payload) is true; returns that frame."""
    s.settimeout(timeout)
    buf = rest
    while True:
        while len(buf) >= 2:
            n = buf[1] & 0x7F
            at = 2
            if n == 126:
                if len(buf) < 4:
                    break
                n, at = struct.unpack("!H", buf[2:4])[0], 4
            elif n == 127:
                if len(buf) < 10:
                    break
                n, at = struct.unpack("!Q", buf[2:10])[0], 10
            if len(buf) < at + n:
                break
            op, payload, buf = buf[0] & 0x0F, buf[at:at + n], buf[at + n:]
            if until(op, payload):
                return op, payload
        chunk = s.recv(65536)
        if not chunk:
            return None, b""
        buf += chunk


def close_code(payload):
    return struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None


# ---------------------------------------------------------------- churn
# Each misbehaving client returns None when the relay answered as it should,
# or a text saying what it got instead.

def churn_close_frame():
    s, rest = handshake()
    with s:
        s.sendall(frame(8, struct.pack("!H", 1000)))
        _, how = recv_all(s)
        return None if how in ("closed", "reset") else "not closed after a close frame"


def churn_tcp_reset():
    s, _ = handshake(deflate=True)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def churn_silent_drop():
    s, _ = handshake()
    s.close()


def churn_stalled_reader():
    # Stops reading with a small receive window. Once a send to it has
    # waited about 5 s the relay cuts it; until the relay's socket buffer is
    # full no send waits, and then it must still get whole, valid frames.
    s, rest = handshake(rcvbuf=4096)
    with s:
        time.sleep(STALL)
        try:
            op, _ = read_frames(s, rest, lambda op, p: op == 1, timeout=10)
        except (ConnectionResetError, socket.timeout):
            return None
        return None if op in (None, 1) else "opcode %d after a stall" % op


def churn_garbage():
    s, rest = handshake()
    with s:
        s.sendall(b"\x8f\xff" + os.urandom(200))
        op, payload = read_frames(s, rest, lambda op, p: op == 8)
        if op is None:
            return None  # a 64-bit length with its top bit set ends without a close frame
        return None if close_code(payload) == 1002 else "close %r" % payload[:40]


def churn_huge_frame_header():
    s, rest = handshake()
    with s:
        s.sendall(frame(1, b"", length=1 << 62)[:10] + os.urandom(4) + b"x" * 1000)
        time.sleep(0.2)


def churn_fragmented_10mb():
    s, rest = handshake()
    with s:
        piece = b"x" * (1 << 20)
        s.sendall(frame(1, piece, fin=False))
        for _ in range(8):
            s.sendall(frame(0, piece, fin=False))
        s.sendall(frame(0, piece))
        s.sendall(frame(9, b"after"))
        op, payload = read_frames(s, rest, lambda op, p: op == 10, timeout=30)
        return None if payload == b"after" else "no pong after a 10 MB message"


def churn_deflate_bomb():
    s, rest = handshake(deflate=True)
    with s:
        c = zlib.compressobj(1, zlib.DEFLATED, -15)
        bomb = c.compress(b"\0" * (100 << 20)) + c.flush(zlib.Z_SYNC_FLUSH)
        s.sendall(frame(1, bomb[:-4], rsv1=True))
        s.sendall(frame(9, b"after"))
        op, payload = read_frames(s, rest, lambda op, p: op == 10, timeout=60)
        return None if payload == b"after" else "no pong after a deflate bomb"


def churn_unmasked():
    s, rest = handshake()
    with s:
        s.sendall(frame(1, b"hello", mask=False))
        op, payload = read_frames(s, rest, lambda op, p: op == 8)
        return None if op == 8 and payload[2:] == b"bad MASK" else "close %r" % payload


def churn_ping_flood():
    s, rest = handshake()
    with s:
        s.sendall(b"".join(frame(9, b"p%d" % i) for i in range(1000)))
        op, payload = read_frames(s, rest, lambda op, p: op == 10 and p == b"p999", timeout=30)
        return None if payload == b"p999" else "no pong for the last ping"


def churn_bad_handshake():
    with connect() as s:
        s.sendall(request("GET", "/api/metrics/live", body=None))
        status = read_answer(s)[0]
        return None if status == 400 else "status %d" % status


def churn_cross_origin():
    try:
        s, _ = handshake(fields=["Origin: http://evil.example"])
        s.close()
        return "cross-site subscription accepted"
    except ConnectionError as e:
        return None if b"403" in str(e).encode() else str(e)


def churn_cross_origin_post():
    status = post(b"[]", fields=["Origin: http://evil.example"])
    return None if status == 403 else "status %d" % status


def churn_slow_head():
    with connect() as s:
        s.sendall(b"POST /api/metrics HTTP/1.1\r\nHost: 127.0.0.1:7777\r\n")
        began = time.monotonic()
        s.settimeout(0.5)
        try:
            while time.monotonic() - began < 3 * HEAD_TIMEOUT:
                s.sendall(b"X")
                try:
                    if s.recv(1) == b"":
                        return None
                except socket.timeout:
                    pass
        except (ConnectionResetError, BrokenPipeError):
            return None
        return "slow head not cut"


def churn_idle_connection():
    with connect() as s:
        data, how = recv_all(s, 3 * HEAD_TIMEOUT)
        return None if how in ("closed", "reset") and not data else "idle connection not cut"


def churn_many_header_lines():
    # Read whole and handled: the body (not a batch) decides the answer.
    fields = ["X-Line-%d: %d" % (i, i) for i in range(10000)]
    status = post(b"{}", fields=fields)
    return None if status == 400 else "status %d" % status


def churn_oversized_head():
    with connect() as s:
        s.sendall(request(body=b"[]", fields=["X-Big: " + "a" * (2 << 20)]))
        data, _ = recv_all(s)
        return None if data.startswith(b"HTTP/1.1 431 ") else "got %r" % data[:40]


def churn_wrong_type():
    status = post(b'{"values":[1]}')
    return None if status == 400 else "status %d" % status


def churn_truncated_body():
    with connect() as s:
        s.sendall(request(body=None, fields=["Content-Length: 1000"]) + b'[{"values":[1')
        s.shutdown(socket.SHUT_WR)
        data, _ = recv_all(s)
        return None if data.startswith(b"HTTP/1.1 400 ") else "got %r" % data[:40]


def churn_bracket_bomb():
    status = post(b"[" * (1 << 20))
    return None if status == 400 else "status %d" % status


def churn_big_plain_body():
    with connect() as s:
        s.sendall(request(body=None, fields=["Content-Length: %d" % (70 << 20)]))
        data, _ = recv_all(s)
        return None if data.startswith(b"HTTP/1.1 413 ") else "got %r" % data[:40]


def churn_big_chunked_body():
    record = open(os.path.join(DATA, "batch-001.json"), "rb").read().strip()[1:-1] + b","
    piece = record * ((1 << 20) // len(record))
    chunk = b"%x\r\n%s\r\n" % (len(piece), piece)
    with connect(60) as s:
        s.sendall(request(body=None, fields=["Transfer-Encoding: chunked"]) + b"1\r\n[\r\n")
        try:
            for _ in range(70 << 20 // len(piece)):
                s.sendall(chunk)
            s.sendall(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass
        data, _ = recv_all(s, 60)
        ok = data.startswith(b"HTTP/1.1 413 ") or data.startswith(b"HTTP/1.1 503 ")
        return None if ok else "got %r" % data[:40]


def churn_bad_chunk_size():
    with connect() as s:
        s.sendall(request(body=None, fields=["Transfer-Encoding: chunked"]) + b"zz\r\n[]\r\n")
        status = read_answer(s)[0]
        return None if status == 400 else "status %d" % status


def churn_vanish_mid_body():
    with connect() as s:
        s.sendall(request(body=None, fields=["Content-Length: 100000"]) + b"[" + b" " * 5000)


def churn_idle_crowd():
    # Many connections that never send a request, opened and dropped at once.
    crowd = []
    try:
        for _ in range(200):
            crowd.append(connect())
        time.sleep(1)
    finally:
        for s in crowd:
            s.close()


CHURN = [
    churn_close_frame, churn_tcp_reset, churn_silent_drop, churn_stalled_reader,
    churn_garbage, churn_huge_frame_header, churn_fragmented_10mb, churn_deflate_bomb,
    churn_unmasked, churn_ping_flood, churn_bad_handshake, churn_cross_origin,
    churn_cross_origin_post, churn_slow_head, churn_idle_connection, churn_many_header_lines,
    churn_oversized_head, churn_wrong_type, churn_truncated_body, churn_bracket_bomb,
    churn_big_plain_body, churn_big_chunked_body, churn_bad_chunk_size,
    churn_vanish_mid_body, churn_idle_crowd,
]
# The costly ones run at most this often (seconds between two starts).
SPACING = {"churn_big_chunked_body": 20.0, "churn_stalled_reader": 10.0, "churn_deflate_bomb": 10.0,
           "churn_fragmented_10mb": 5.0, "churn_idle_crowd": 5.0}


class Churn:
    def __init__(self, workers):
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.runs = {f.__name__: 0 for f in CHURN}
        self.wrong = {}
        self.last = {}
        self.next = 0
        self.threads = [threading.Thread(target=self.work, daemon=True) for _ in range(workers)]
        for t in self.threads:
            t.start()

    def pick(self):
        with self.lock:
            for _ in range(len(CHURN)):
                f = CHURN[self.next % len(CHURN)]
                self.next += 1
                gap = SPACING.get(f.__name__)
                now = time.monotonic()
                if gap and now - self.last.get(f.__name__, -gap) < gap:
                    continue
                self.last[f.__name__] = now
                return f
        return None

    def work(self):
        while not self.stop.is_set():
            f = self.pick()
            if f is None:
                time.sleep(0.1)
                continue
            try:
                problem = f()
            except (OSError, ConnectionError) as e:
                problem = "%s: %s" % (type(e).__name__, e)
            with self.lock:
                self.runs[f.__name__] += 1
                if problem:
                    self.wrong.setdefault(f.__name__, []).append(problem)

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join(120)


# ---------------------------------------------------------------- checks

def final_post_and_subscriber():
    """A new subscriber gets the latest batch, then a new post."""
    s, rest = handshake(deflate=False)
    with s:
        op, first = read_frames(s, rest, lambda op, p: op == 1)
        body = b'[{"host":"soak-final","values":[1],"dstypes":["gauge"]}]'
        if post(body) != 200:
            return "final post not answered 200"
        op, batch = read_frames(s, b"", lambda op, p: op == 1)
        return None if b'"host":"soak-final"' in (batch or b"") else "final batch not delivered"


def settle(pid, fd_limit, rss_limit):
    end = time.monotonic() + SETTLE
    while time.monotonic() < end:
        if fd_count(pid) <= fd_limit and rss_mib(pid) <= rss_limit:
            break
        time.sleep(0.5)
    return fd_count(pid), rss_mib(pid)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--mode", choices=sorted(MODES), default="short")
    ap.add_argument("--bin", default=os.environ.get("METRICFEED_BIN",
                                                    os.path.join(ROOT, "build/release/main/metricfeed")))
    ap.add_argument("--loadgen", default=None)
    ap.add_argument("--duration", type=float)
    ap.add_argument("--subs", type=int)
    ap.add_argument("--posters", type=int)
    ap.add_argument("--rate", type=float)
    ap.add_argument("--workers", type=int)
    ap.add_argument("--json-out")
    args = ap.parse_args()
    cfg = dict(MODES[args.mode])
    for k in cfg:
        if getattr(args, k) is not None:
            cfg[k] = getattr(args, k)
    loadgen = args.loadgen or os.path.join(os.path.dirname(os.path.dirname(args.bin)),
                                           "bench", "loadgen")
    sanitized = bool(os.environ.get("METRICFEED_SANITIZE"))
    # Under the sanitizers every block carries redzones and the allocator
    # keeps size classes of its own: RSS comes back less exactly.
    rss_margin = RSS_MARGIN_MIB * (4 if sanitized else 1)

    relay = Relay(args.bin, sanitized)
    pid = relay.pid
    failures = []
    try:
        # Warm-up: posts, a few subscribers and idle connections come and go.
        body = open(os.path.join(DATA, "batch-001.json"), "rb").read()
        for _ in range(50):
            post(body)
        for _ in range(5):
            churn_close_frame()
        churn_idle_crowd()
        time.sleep(2)
        warm_fd, warm_rss = fd_count(pid), rss_mib(pid)
        print("soak: warm-up fd %d, RSS %.1f MiB; %s" % (warm_fd, warm_rss, cfg), flush=True)

        sampler = Sampler(pid)
        sampler.start()
        began = time.monotonic()
        lg_out = "/tmp/soak-loadgen-%d.json" % os.getpid()
        if os.path.exists(lg_out):
            os.unlink(lg_out)
        posts = int(cfg["rate"] * cfg["duration"])
        lg = subprocess.Popen(
            [loadgen, "--pub", "http://%s:%d/api/metrics" % (HOST, PORT),
             "--sub", "ws://%s:%d/api/metrics/live" % (HOST, PORT),
             "--body", DATA, "--subs", str(cfg["subs"]), "--deflate-half",
             "--pub-conns", str(cfg["posters"]), "--rate", str(cfg["rate"]),
             "--posts", str(posts), "--duration", str(cfg["duration"]),
             "--max-time", str(cfg["duration"] + 240), "--drain", "20",
             "--initial-wait", "30", "--pub-timeout", "30", "--server-pid", str(pid),
             "--json-out", lg_out, "--quiet", "--label", "soak-" + args.mode],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        churn = Churn(cfg["workers"])
        lg_text = lg.communicate()[0].decode("utf-8", "replace")
        churn.close()
        sampler.stop.set()
        elapsed = time.monotonic() - began

        try:
            report = json.loads(open(lg_out).read().strip().splitlines()[-1])
        except (OSError, ValueError, IndexError):
            report = {}
            failures.append("no report from the load generator: %s" % lg_text[-500:])
        if lg.returncode != 0:
            failures.append("load generator exit status %d: %s" % (lg.returncode, lg_text[-800:]))
        for key in ("lost", "dup", "reorder", "corrupt"):
            if report.get(key, 0) != 0:
                failures.append("steady subscribers: %s = %s" % (key, report[key]))
        for name, problems in sorted(churn.wrong.items()):
            failures.append("%s: %d wrong answers, e.g. %s" % (name, len(problems), problems[0]))

        end_fd, end_rss = settle(pid, warm_fd + FD_MARGIN, warm_rss + rss_margin)
        if end_fd > warm_fd + FD_MARGIN:
            failures.append("descriptors: %d at the end, %d after warm-up" % (end_fd, warm_fd))
        if end_rss > warm_rss + rss_margin:
            failures.append("RSS: %.1f MiB at the end, %.1f after warm-up" % (end_rss, warm_rss))
        # What the relay may hold while serving (bench/README.md): the intake
        # budget's decoded state, the latest batch and its sends, and a
        # bounded amount per connection.
        bound = warm_rss + 256 + 0.25 * (cfg["subs"] + 8 * cfg["workers"] + 200)
        if sanitized:
            bound *= 3
        if sampler.peak_rss > bound:
            failures.append("peak RSS %.1f MiB above the bound %.0f" % (sampler.peak_rss, bound))
        try:
            problem = final_post_and_subscriber()
        except OSError as e:
            problem = "final post and subscriber: %s: %s" % (type(e).__name__, e)
        if problem:
            failures.append(problem)
    finally:
        # A relay that is gone before it is told to stop has failed: say
        # how, with the end of what it wrote to standard error.
        status = relay.proc.poll()
        relay.stop()
        if status is not None:
            first = next((i for i, l in enumerate(relay.errors) if "Sanitizer" in l),
                         max(0, len(relay.errors) - 60))
            failures.append("relay exited by itself, status %d; its standard error:\n%s"
                            % (status, "\n".join(relay.errors[first:first + 120])))

    bad_lines = [l for l in relay.lines if "level=ERROR" in l and
                 'msg="Error upgrading connection"' not in l]
    if bad_lines:
        failures.append("unexpected error lines, e.g. %s" % bad_lines[0])
    reports = [l for l in relay.errors if "Sanitizer" in l or "runtime error" in l]
    if reports:
        failures.append("sanitizer report: %s" % reports[0])

    summary = {
        "mode": args.mode, "seconds": round(elapsed, 1), **cfg,
        "posts_ok": report.get("posts_ok"), "deliveries": report.get("deliveries"),
        "compressed_msgs": report.get("compressed_msgs"),
        "lost": report.get("lost"), "dup": report.get("dup"),
        "reorder": report.get("reorder"), "corrupt": report.get("corrupt"),
        "churn": churn.runs, "churn_total": sum(churn.runs.values()),
        "fd": {"warm": warm_fd, "peak": sampler.peak_fd, "end": end_fd},
        "rss_mib": {"warm": round(warm_rss, 1), "peak": round(sampler.peak_rss, 1),
                    "end": round(end_rss, 1)},
        "failures": failures,
    }
    print(json.dumps(summary, indent=1), flush=True)
    if args.json_out:
        with open(args.json_out, "a") as f:
            f.write(json.dumps(summary) + "\n")
    print("soak: %s" % ("PASS" if not failures else "FAIL"), flush=True)
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
